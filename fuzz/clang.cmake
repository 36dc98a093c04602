# The fuzz tree (the fuzz preset): Debian's clang 16 with libFuzzer. Every library is built with
# libFuzzer's coverage instrumentation (fuzzer-no-link); the fuzz targets themselves link libFuzzer
# (fuzz/CMakeLists.txt). The address and undefined-behaviour sanitizers come from VELMOR_SANITIZE.
set(CMAKE_C_COMPILER clang-16)
set(CMAKE_CXX_COMPILER clang++-16)

# libstdc++ 12 offers std::expected only to a compiler that announces C++20 concepts in full, which
# clang 16 implements but announces as 201907; and Asio 1.22 enables co_await for clang only with
# libc++ (clang-tidy reads the code the same way, see .clang-tidy).
set(fuzz_cxx "-U__cpp_concepts -D__cpp_concepts=202002L -DASIO_HAS_CO_AWAIT=1")
set(fuzz_common "-fsanitize=fuzzer-no-link")
set(CMAKE_C_FLAGS_INIT "${fuzz_common}")
set(CMAKE_CXX_FLAGS_INIT "${fuzz_common} ${fuzz_cxx}")
