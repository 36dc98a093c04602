/*
 * Converts UTF-8 and UTF-16 bytes to well-formed UTF-8 or code points, putting U+FFFD where the
 * input is malformed. The UTF-8 functions share one judge, sequence_at, and act on the sign of its
 * result, so validation and decoding agree on what is malformed. Nothing is kept between calls,
 * and the writers check no bounds: the caller provides the room.
 */
#include "utf.hpp"

namespace gdt::encoding::detail {
namespace {

// The bytes of the well-formed sequence that starts at `s[i]`, or, when none does, the length of
// the maximal invalid sequence there as a negative number. `s[i]` is at least 0x80.
std::ptrdiff_t sequence_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t need = 0;
    // The range allowed for the next byte. The lead byte may narrow it for the second byte only;
    // the loop then widens it back to 80..BF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
        need = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        need = 2;
        if (b == 0xE0) lo = 0xA0;  // no overlong forms
        if (b == 0xED) hi = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
        need = 3;
        if (b == 0xF0) lo = 0x90;  // no overlong forms
        if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        // Continuation bytes, C0, C1 and F5..FF cannot start a sequence, so just this byte is
        // consumed.
        return -1;
    }
    std::size_t j = i + 1;
    for (std::size_t got = 0; got < need; ++got, ++j) {
        if (j >= s.size()) return -static_cast<std::ptrdiff_t>(j - i);
        const auto c = static_cast<unsigned char>(s[j]);
        // The offending byte is not counted, so the caller judges it afresh: E0 80 gives -1 twice,
        // hence two U+FFFD. As j starts at i + 1, the result is never 0 and callers always
        // advance.
        if (c < lo || c > hi) return -static_cast<std::ptrdiff_t>(j - i);
        lo = 0x80;
        hi = 0xBF;
    }
    return static_cast<std::ptrdiff_t>(need + 1);
}

char* put_replacement(char* w) {
    std::memcpy(w, "\xEF\xBF\xBD", 3);
    return w + 3;
}

}  // namespace

char* put_utf8(char* w, char32_t cp) {
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return w;
}

// Needs `i` below `s.size()`, as the first byte is read unchecked.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        ++i;
        return b;
    }
    const std::ptrdiff_t len = sequence_at(s, i);
    if (len < 0) {
        i += static_cast<std::size_t>(-len);
        return kReplacement;
    }
    char32_t cp = 0;
    // Keeps the lead byte's payload bits; each further byte adds six. C3 A4 gives 3, then (3 << 6)
    // | 0x24 = 0xE4.
    switch (len) {
        case 2: cp = b & 0x1F; break;
        case 3: cp = b & 0x0F; break;
        default: cp = b & 0x07; break;
    }
    for (std::ptrdiff_t k = 1; k < len; ++k) {
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
    }
    i += static_cast<std::size_t>(len);
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = ascii_prefix_length(s);
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::ptrdiff_t len = sequence_at(s, i);
        if (len < 0) return false;
        i += static_cast<std::size_t>(len);
    }
    return true;
}

std::size_t decode_utf8_lossy(std::string_view s, char* out) {
    char* w = out;
    std::size_t i = ascii_prefix_length(s);
    std::size_t run = 0;  // start of the well-formed bytes not yet copied
    while (i < s.size()) {
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::ptrdiff_t len = sequence_at(s, i);
        if (len > 0) {
            i += static_cast<std::size_t>(len);
            continue;
        }
        // Valid bytes are copied in whole runs, only when an error or the end is reached. For 41
        // FF 42 this copies 41, and the copy after the loop takes 42.
        std::memcpy(w, s.data() + run, i - run);
        w = put_replacement(w + (i - run));
        i += static_cast<std::size_t>(-len);
        run = i;
    }
    std::memcpy(w, s.data() + run, s.size() - run);
    w += s.size() - run;
    return static_cast<std::size_t>(w - out);
}

std::size_t decode_utf16_lossy(std::string_view s, bool big_endian, char* out) {
    char* w = out;
    char16_t lead = 0;  // a pending high surrogate, 0 when none
    std::size_t i = 0;
    // Written as i + 1 so that empty input does not wrap around; an odd last byte leaves `i` below
    // the size for the check at the end.
    for (; i + 1 < s.size(); i += 2) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        const auto b1 = static_cast<unsigned char>(s[i + 1]);
        const auto unit = static_cast<char16_t>(big_endian ? (b0 << 8) | b1 : (b1 << 8) | b0);
        if (lead != 0) {
            const char16_t high = lead;
            lead = 0;
            if (unit >= 0xDC00 && unit <= 0xDFFF) {
                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600.
                w = put_utf8(w, 0x10000 + ((static_cast<char32_t>(high) - 0xD800) << 10) + (unit - 0xDC00));
                continue;
            }
            // The high surrogate stands alone; this unit is read on its own below.
            w = put_replacement(w);
        }
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            lead = unit;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            w = put_replacement(w);
        } else {
            w = put_utf8(w, unit);
        }
    }
    // A pending surrogate and an odd last byte together are one error, as the standard counts it.
    if (lead != 0 || i < s.size()) w = put_replacement(w);
    return static_cast<std::size_t>(w - out);
}

}  // namespace gdt::encoding::detail
