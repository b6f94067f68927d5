# Windows with mingw-w64 (Debian's g++-mingw-w64-*, the posix thread model for std::thread).
# KIV_MINGW_ARCH: i686 (default, the 32-bit x86 target) or x86_64.
if(NOT KIV_MINGW_ARCH)
  set(KIV_MINGW_ARCH i686)
endif()
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${KIV_MINGW_ARCH})
set(triple ${KIV_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${KIV_CROSS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# A 64-bit time_t on 32-bit Windows too (the C runtime's default there is 32 bits, which ends in 2038).
if(KIV_MINGW_ARCH STREQUAL "i686")
  set(CMAKE_C_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
  set(CMAKE_CXX_FLAGS_INIT "-D__MINGW_USE_VC2005_COMPAT")
endif()
# The compiler's runtime (libstdc++, libgcc, winpthreads) stays in its own DLLs, shipped beside ours:
# one copy of it for the whole process, so that threads, their thread_local objects and exceptions
# are known to every library alike.
# Headers of the codecs and the header-only libraries, staged in the cross prefix.
if(KIV_CROSS_PREFIX)
  set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES ${KIV_CROSS_PREFIX}/include)
  set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES ${KIV_CROSS_PREFIX}/include)
endif()
