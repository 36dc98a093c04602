// The value of one hexadecimal digit, shared by the readers of hex texts (UUIDs, key files).
#pragma once

namespace proxy_core::util {

// 0..15 for a digit of either case, -1 for any other character.
inline int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace proxy_core::util
