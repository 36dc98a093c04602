#include "proxy_core/util/uuid.hpp"

#include <array>
#include <cstdint>

#include "util/sodium.hpp"

namespace proxy_core::util {
namespace {

// The value of each byte as a hex digit, -1 for any other: one load per digit, no branches.
constexpr std::array<std::int8_t, 256> kHexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                                                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                                         : -1);
    }
    return t;
}();

// Reads 32 hex digits, skipping hyphens exactly at the given positions when `hyphenated`. Every
// stored id of the queue goes through here on each list read, so the digits are taken in pairs
// and judged once at the end.
std::optional<Uuid> parse_digits(std::string_view s, bool hyphenated) {
    std::array<std::uint8_t, 16> bytes{};
    if (hyphenated && (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')) return std::nullopt;
    int bad = 0;
    std::size_t i = 0;
    for (std::size_t b = 0; b < 16; ++b) {
        if (hyphenated && (b == 4 || b == 6 || b == 8 || b == 10)) ++i;
        // The check takes a signed char for a character; the table holds small numbers, and its -1
        // (not a digit) must stay negative when widened. NOLINTBEGIN(bugprone-signed-char-misuse)
        const int hi = kHexValues[static_cast<unsigned char>(s[i])];
        const int lo = kHexValues[static_cast<unsigned char>(s[i + 1])];
        // NOLINTEND(bugprone-signed-char-misuse)
        bad |= hi | lo;  // negative once any is not a digit
        bytes[b] = static_cast<std::uint8_t>((static_cast<unsigned>(hi) << 4) | (static_cast<unsigned>(lo) & 0x0f));
        i += 2;
    }
    if (bad < 0) return std::nullopt;
    return Uuid(bytes);
}

}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view text) {
    constexpr std::string_view urn = "urn:uuid:";
    if (text.size() == 32) return parse_digits(text, false);
    if (text.size() == 36) return parse_digits(text, true);
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') return parse_digits(text.substr(1, 36), true);
    if (text.size() == urn.size() + 36 && text.starts_with(urn)) return parse_digits(text.substr(urn.size()), true);
    return std::nullopt;
}

Uuid Uuid::new_v4() {
    ensure_sodium();
    std::array<std::uint8_t, 16> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // variant 10xx
    return Uuid(bytes);
}

std::string Uuid::to_string() const {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(digits[bytes_[i] >> 4]);
        out.push_back(digits[bytes_[i] & 0x0f]);
    }
    return out;
}

bool Uuid::is_nil() const {
    for (auto b : bytes_)
        if (b != 0) return false;
    return true;
}

}  // namespace proxy_core::util
