# One warning set for all our targets. Warnings are errors only where KIV_WARNINGS_AS_ERRORS is on: in CI
# and in the developers' presets and scripts, never in a user's or a packager's build, where another
# compiler or other flags may warn about what we cannot foresee.
option(KIV_WARNINGS_AS_ERRORS "Treat warnings as errors (CI and developer builds)" OFF)

function(kiv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>
                                           $<$<BOOL:${KIV_WARNINGS_AS_ERRORS}>:-Werror>)
endfunction()
