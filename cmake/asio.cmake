# Standalone Asio (header-only), used with C++20 coroutines, configured one way for every file.
#
# Asio decides its configuration with the preprocessor, in asio/detail/config.hpp, which includes no
# standard header before its feature tests. Its test for std::aligned_alloc looks for libstdc++'s
# _GLIBCXX_HAVE_ALIGNED_ALLOC, which only <bits/c++config.h> defines, and that arrives with any
# standard header. So a file that includes a standard header before its first Asio header allocates
# coroutine frames and handler memory (asio::aligned_new) with aligned_alloc and frees them with
# free, while a file that includes Asio first uses operator new and delete. Both forms are inline
# functions of one name: the linker keeps one copy, the optimiser has inlined the other here and
# there, and memory is freed by the other family (under the address sanitizer at -O2: an
# alloc-dealloc-mismatch).
#
# The answer Asio gives with the standard library's configuration in view is therefore worked out
# once here and pinned for every file. All other tests in config.hpp use predefined compiler macros,
# __has_include, or come after config.hpp's own include of <unistd.h>; the asio_configuration test
# below proves that no ASIO_ macro depends on what was included before Asio.
include(CheckCXXSourceCompiles)

set(VELMOR_ASIO_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED)
if(WIN32)
  # Windows 10 and later: the API level Asio builds its Windows sockets and IOCP code for.
  list(APPEND VELMOR_ASIO_DEFINITIONS _WIN32_WINNT=0x0A00)
  # mingw-w64's <unistd.h> (winpthreads) defines _POSIX_THREADS: a file that includes it before
  # Asio would get Asio's POSIX threads and mutexes, another Windows' own, under the same inline
  # names. The thread model of this compiler is winpthreads anyway, so every file takes POSIX's.
  list(APPEND VELMOR_ASIO_DEFINITIONS ASIO_HAS_PTHREADS=1)
  # A cross build sees Asio's headers in the cross-built libraries' folder, not in /usr/include.
  find_path(VELMOR_ASIO_INCLUDE_DIR asio.hpp REQUIRED)
  set(CMAKE_REQUIRED_INCLUDES ${VELMOR_ASIO_INCLUDE_DIR})
endif()
set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX23_STANDARD_COMPILE_OPTION} -fcoroutines")
set(CMAKE_REQUIRED_DEFINITIONS -DASIO_STANDALONE)
check_cxx_source_compiles([[
#include <cstddef>
#include <asio/detail/config.hpp>
#if !defined(ASIO_HAS_STD_ALIGNED_ALLOC)
#error Asio does not use std::aligned_alloc with this standard library
#endif
int main() { return 0; }
]] VELMOR_ASIO_USES_STD_ALIGNED_ALLOC)
unset(CMAKE_REQUIRED_FLAGS)
unset(CMAKE_REQUIRED_DEFINITIONS)
if(VELMOR_ASIO_USES_STD_ALIGNED_ALLOC)
  list(APPEND VELMOR_ASIO_DEFINITIONS ASIO_HAS_STD_ALIGNED_ALLOC=1)
else()
  list(APPEND VELMOR_ASIO_DEFINITIONS ASIO_DISABLE_STD_ALIGNED_ALLOC)
endif()

add_library(asio_standalone INTERFACE)
target_compile_definitions(asio_standalone INTERFACE ${VELMOR_ASIO_DEFINITIONS})
# g++ 12 reports "operator delete called on pointer returned from a mismatched allocation function"
# at the end of some coroutines that return asio::awaitable, with either pinned form: it inlines the
# frame's class-scope operator new (and so sees aligned_alloc or ::operator new) but pairs the result
# with the class-scope operator delete, which it does not look into and which does free it the
# matching way. The report is the compiler's (fixed in later releases), not a mismatch; it is
# silenced only for the code that uses Asio, and the address sanitizer checks the real pairing.
target_compile_options(asio_standalone INTERFACE -fcoroutines $<$<COMPILE_LANGUAGE:CXX>:-Wno-mismatched-new-delete>)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)
if(WIN32)
  target_include_directories(asio_standalone SYSTEM INTERFACE ${VELMOR_ASIO_INCLUDE_DIR})
  target_link_libraries(asio_standalone INTERFACE ws2_32 mswsock)
endif()

# Preprocesses Asio with and without a standard header in front and compares every ASIO_ macro.
add_test(NAME asio_configuration
         COMMAND ${CMAKE_COMMAND}
                 -DCXX=${CMAKE_CXX_COMPILER}
                 "-DFLAGS=${CMAKE_CXX23_STANDARD_COMPILE_OPTION}|-fcoroutines|-D$<JOIN:${VELMOR_ASIO_DEFINITIONS},|-D>$<$<BOOL:${WIN32}>:|-isystem|${VELMOR_ASIO_INCLUDE_DIR}>"
                 -DWORK_DIR=${CMAKE_BINARY_DIR}/asio_configuration
                 -P ${CMAKE_CURRENT_LIST_DIR}/check_asio_configuration.cmake)
