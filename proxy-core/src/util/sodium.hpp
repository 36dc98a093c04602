// libsodium must be initialised once before its random generator and ciphers are used.
#pragma once

#include <cstdio>
#include <cstdlib>

#include <sodium.h>

namespace proxy_core::util {

inline void ensure_sodium() {
    static const bool ready = [] {
        if (sodium_init() < 0) {
            std::fputs("libsodium konnte nicht initialisiert werden\n", stderr);
            std::abort();
        }
        return true;
    }();
    (void)ready;
}

}  // namespace proxy_core::util
