# Sanitizer builds are ordinary build options: KIV_SANITIZE=address (with undefined) or thread.
if(KIV_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    # The sanitizer's run-time as a shared library, as GCC links it: the tests' interposed allocator then
    # sits above it and passes each call on to it, and the plug-in and the libraries find it as they load.
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-x86_64.so OUTPUT_VARIABLE KIV_ASAN_RUNTIME
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    get_filename_component(KIV_ASAN_RUNTIME_DIR "${KIV_ASAN_RUNTIME}" DIRECTORY)
    add_link_options(-shared-libasan "-Wl,-rpath,${KIV_ASAN_RUNTIME_DIR}")
  endif()
elseif(KIV_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT KIV_SANITIZE STREQUAL "")
  message(FATAL_ERROR "KIV_SANITIZE must be empty, address or thread")
endif()
