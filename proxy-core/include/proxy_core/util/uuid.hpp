// UUID values: the identifiers of jobs and results.
//
// parse() accepts exactly the four text forms the cloud may send: 32 hexadecimal digits; the
// 8-4-4-4-12 groups joined by hyphens; that hyphenated form in braces ("{...}"); and the hyphenated
// form behind the prefix "urn:uuid:" (prefix in lower case). Hex digits may be of either case.
// Anything else (blanks, other group sizes, a missing brace) gives none.
// to_string() always writes the 36-character lower-case hyphenated form, which is the only form the
// program ever writes (queue columns, status paths, upload meta, command results).
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace proxy_core::util {

class Uuid {
public:
    Uuid() = default;  // the nil UUID
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static std::optional<Uuid> parse(std::string_view text);
    // A fresh random (version 4, variant 10xx) UUID from libsodium's random source.
    static Uuid new_v4();

    std::string to_string() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    bool is_nil() const;
    // The version nibble (4 for new_v4()).
    int version() const { return bytes_[6] >> 4; }

    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace proxy_core::util

template <>
struct std::hash<proxy_core::util::Uuid> {
    std::size_t operator()(const proxy_core::util::Uuid& u) const noexcept {
        std::size_t h = 1469598103934665603ull;
        for (auto b : u.bytes()) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};
