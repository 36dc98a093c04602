# 64-bit Windows with Debian's mingw-w64 (the POSIX thread model, which std::thread and std::mutex
# need). Libraries are looked for only in the cross-built folder (VELMOR_WINDOWS_DEPS) and in
# mingw-w64's own root; the build machine's /usr stays out of sight.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(triple x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)
set(CMAKE_AR ${triple}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${triple}-ranlib CACHE FILEPATH "")

if(NOT VELMOR_WINDOWS_DEPS AND DEFINED ENV{VELMOR_WINDOWS_DEPS})
  set(VELMOR_WINDOWS_DEPS $ENV{VELMOR_WINDOWS_DEPS})
endif()
# try_compile projects see the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VELMOR_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH /usr/${triple} ${VELMOR_WINDOWS_DEPS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Static libraries only: the programs run without any DLL beside them (and under Wine without a
# search path to set up). libz.dll.a would make zlib a DLL.
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# pkg-config reads only the cross-built folder's .pc files, in their static form (the libraries'
# own dependencies, Libs.private, are linked too).
if(VELMOR_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${VELMOR_WINDOWS_DEPS}/lib/pkgconfig:${VELMOR_WINDOWS_DEPS}/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
  set(PKG_CONFIG_EXECUTABLE ${VELMOR_WINDOWS_DEPS}/bin/pkg-config-static CACHE FILEPATH "")
endif()

# Every program links libgcc and libstdc++ statically, and winpthread too, for the same reason.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
