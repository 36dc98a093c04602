// The process entry: everything happens in lib::run, which ends the process itself.
#include <cstdlib>  // names the C library (__GLIBC__)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "velmor_daveziz_lib/lib/lib.hpp"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
    // glibc gives every thread that allocates an arena of its own, up to eight per core, each
    // keeping its freed memory. The program runs some thirty threads (runtime workers, the blocking
    // pool, one per watched folder, the log writer, WebKit's) that mostly sleep and allocate little,
    // so those arenas cost resident memory and buy no speed. Set before any thread starts.
    mallopt(M_ARENA_MAX, 2);
#endif
    velmor_daveziz_lib::lib::run(argc, argv, velmor_daveziz_lib::lib::program_options());
}
