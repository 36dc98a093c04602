// How many bytes from `p` on a JSON string may hold without a closer look: printable ASCII other
// than the quotation mark and the backslash. Eight bytes are tested at a time, so the common text
// (names, numbers as text, identifiers) passes at a fraction of a per-byte loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace proxy_core::json::detail {

inline std::size_t plain_run(const char* p, std::size_t n) {
    constexpr std::uint64_t ones = 0x0101010101010101u;
    constexpr std::uint64_t highs = 0x8080808080808080u;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t x = 0;
        std::memcpy(&x, p + i, 8);
        const std::uint64_t quote = x ^ (ones * '"');
        const std::uint64_t backslash = x ^ (ones * '\\');
        // A high bit in a byte of the result for a byte below 0x20 (x - 0x20 borrows), a byte equal
        // to either character (its xor is zero), or a byte of 0x80 and above (x itself).
        const std::uint64_t stop =
            ((x - ones * 0x20) & ~x) | ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | x;
        if ((stop & highs) != 0) break;
    }
    for (; i < n; ++i) {
        const auto u = static_cast<unsigned char>(p[i]);
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
    }
    return i;
}

}  // namespace proxy_core::json::detail
