// The quick pass of the text check: the JSON grammar in one pass over the bytes, vouching only for
// what nlohmann's lexer accepts too.
#include "proxy_core/json/reader.hpp"

#include "json/plain_run.hpp"
#include "json/syntax.hpp"
#include "proxy_core/util/utf8.hpp"
#include "util/hex.hpp"

#include <charconv>

namespace proxy_core::json {

using detail::is_blank;
using detail::kMaxDepth;

namespace detail {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Passes over the string whose opening quote is at p; false for anything the lexer would refuse
// or that needs a closer look. Unescaped bytes are checked as UTF-8 here, once.
bool quick_string(const char*& p, const char* end) {
    ++p;
    while (p < end) {
        p += plain_run(p, static_cast<std::size_t>(end - p));
        if (p == end) break;
        const auto u = static_cast<unsigned char>(*p);
        if (u == '"') {
            ++p;
            return true;
        }
        if (u < 0x20) return false;
        if (u == '\\') {
            if (end - p < 2) return false;
            switch (p[1]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': p += 2; continue;
                case 'u': break;
                default: return false;
            }
            const auto hex_at = [&](const char* at) -> std::optional<char32_t> {
                if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return std::nullopt;
                char32_t v = 0;
                for (int k = 2; k < 6; ++k) {
                    const int d = util::hex_digit_value(at[k]);
                    if (d < 0) return std::nullopt;
                    v = (v << 4) | static_cast<char32_t>(d);
                }
                return v;
            };
            const auto cp = hex_at(p);
            if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return false;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                const auto low = hex_at(p + 6);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                p += 12;
            } else {
                p += 6;
            }
            continue;
        }
        if (u < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = util::utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
        if (n == 0) return false;
        p += n;
    }
    return false;
}

// Passes over the number at p by the JSON grammar; false for a malformed one and for one whose
// value the lexer might not represent (it reports an overflow; from_chars says "out of range"
// also for some it accepts, which the lexer then decides).
bool quick_number(const char*& p, const char* end) {
    const char* start = p;
    if (p < end && *p == '-') ++p;
    if (p == end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) ++p;
    } else {
        return false;
    }
    bool plain = true;
    if (p < end && *p == '.') {
        plain = false;
        ++p;
        if (p == end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        plain = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    // Up to 18 digits every whole number is an integer of the lexer; beyond, it may be read as a
    // floating-point number, which must be finite.
    if (plain && p - start <= 18) return true;
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(start, p, v);
    return ec == std::errc() && ptr == p;
}

bool quick_literal(const char*& p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
}

}  // namespace

bool quick_check(std::string_view text, std::size_t* top_elements) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // What closes each open container; the depth bound is the lexer check's.
    char closers[kMaxDepth];
    std::size_t depth = 0;
    const auto blanks = [&] {
        while (p < end && is_blank(*p)) ++p;
    };
    enum class Next { Value, Key, AfterValue };
    Next next = Next::Value;
    blanks();
    for (;;) {
        switch (next) {
            case Next::Value:
                if (p == end) return false;
                switch (*p) {
                    case '{':
                    case '[': {
                        if (depth == kMaxDepth) return false;
                        const bool object = *p == '{';
                        closers[depth++] = object ? '}' : ']';
                        ++p;
                        blanks();
                        if (p < end && *p == closers[depth - 1]) {
                            ++p;
                            --depth;
                            next = Next::AfterValue;
                        } else {
                            next = object ? Next::Key : Next::Value;
                        }
                        continue;
                    }
                    case '"':
                        if (!quick_string(p, end)) return false;
                        break;
                    case 't':
                        if (!quick_literal(p, end, "true")) return false;
                        break;
                    case 'f':
                        if (!quick_literal(p, end, "false")) return false;
                        break;
                    case 'n':
                        if (!quick_literal(p, end, "null")) return false;
                        break;
                    default:
                        if (!quick_number(p, end)) return false;
                        break;
                }
                next = Next::AfterValue;
                continue;
            case Next::Key:
                if (p == end || *p != '"' || !quick_string(p, end)) return false;
                blanks();
                if (p == end || *p != ':') return false;
                ++p;
                blanks();
                next = Next::Value;
                continue;
            case Next::AfterValue:
                // One value has just ended at this depth.
                if (top_elements != nullptr && depth == 1 && closers[0] == ']') ++*top_elements;
                blanks();
                if (depth == 0) return p == end;
                if (p == end) return false;
                if (*p == ',') {
                    ++p;
                    blanks();
                    next = closers[depth - 1] == '}' ? Next::Key : Next::Value;
                } else if (*p == closers[depth - 1]) {
                    ++p;
                    --depth;
                } else {
                    return false;
                }
                continue;
        }
    }
}

}  // namespace detail

}  // namespace proxy_core::json
