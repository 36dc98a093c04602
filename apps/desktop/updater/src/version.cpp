/*
 * Parses version texts of semantic-version form and ranks them, so that an offered version can be
 * set against the running one. parse_version cuts the text from the back, first build metadata,
 * then the pre-release, then the three numbers, and gives nullopt for a text that breaks the form.
 * compare goes through the parsed fields by weight and lets build metadata decide last, so 1.0.0+2
 * ranks above 1.0.0. is_newer joins the two and is false when either text does not parse.
 */
#include "velmor_daveziz_lib/updater/version.hpp"

#include <algorithm>
#include <charconv>

namespace velmor_daveziz_lib::updater {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
    // "0" passes, "01" does not: a number has one spelling.
    if (!is_digits(s) || (s.size() > 1 && s.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // A numeral past 64 bits, such as 18446744073709551616, ends here with an error code, so it
    // refuses the version instead of wrapping.
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::optional<std::vector<std::string>> parse_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    std::vector<std::string> out;
    while (true) {
        const auto dot = s.find('.');
        const auto part = s.substr(0, dot);
        // An empty part fails here, which covers an empty text, "a..b" and a trailing dot as in
        // "rc.".
        if (!is_identifier(part)) return std::nullopt;
        // "rc.01" is refused as a pre-release but passes as build metadata; "0a1" passes in both,
        // since it is not purely digits.
        if (numeric_without_leading_zero && is_digits(part) && part.size() > 1 && part.front() == '0') {
            return std::nullopt;
        }
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        s.remove_prefix(dot + 1);
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = is_digits(a);
    const bool bn = is_digits(b);
    if (an && bn) {
        // Build metadata may have leading zeros ("007"); without them a longer numeral is the
        // larger number, also past 64 bits.
        const std::string_view x = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size() - 1));
        // For "000" the search gives npos and the minimum keeps the last digit, so it compares as
        // "0" and not as an empty text.
        const std::string_view y = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size() - 1));
        if (x.size() != y.size()) return x.size() <=> y.size();
        return x.compare(y) <=> 0;
    }
    // A numeric identifier ranks below one with letters or hyphens: 1.0.0-1 is older than
    // 1.0.0-alpha.
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    // Character order, so "rc10" ranks below "rc9", while "rc.10" ranks above "rc.9" through the
    // numeric branch.
    return a.compare(b) <=> 0;
}

// Identifier by identifier; with all shared ones equal the shorter list ranks lower.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    const auto shared = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    }
    return a.size() <=> b.size();
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    // The plus has to be cut off before the hyphen is sought: in "1.0.0+a-b" the hyphen belongs to
    // the build metadata.
    const auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = parse_identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    // The first hyphen splits, later ones stay in the identifier: "1.0.0-rc-1" has the pre-release
    // "rc-1".
    const auto hyphen = text.find('-');
    if (hyphen != std::string_view::npos) {
        auto pre = parse_identifiers(text.substr(hyphen + 1), true);
        if (!pre) return std::nullopt;
        v.pre_release = std::move(*pre);
        text = text.substr(0, hyphen);
    }
    std::uint64_t* const parts[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = text.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) return std::nullopt;
        const auto number = parse_number(text.substr(0, dot));
        if (!number) return std::nullopt;
        *parts[i] = *number;
        text = i < 2 ? text.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::strong_ordering compare(const Version& a, const Version& b) {
    if (auto c = a.major <=> b.major; c != 0) return c;
    if (auto c = a.minor <=> b.minor; c != 0) return c;
    if (auto c = a.patch <=> b.patch; c != 0) return c;
    // Without a pre-release a version ranks above the same with one.
    if (a.pre_release.empty() != b.pre_release.empty()) {
        return a.pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    }
    if (auto c = compare_identifiers(a.pre_release, b.pre_release); c != 0) return c;
    // Build metadata last; none ranks below any, which the shorter-list rule gives.
    return compare_identifiers(a.build, b.build);
}

bool is_newer(std::string_view candidate, std::string_view running) {
    const auto c = parse_version(candidate);
    const auto r = parse_version(running);
    return c && r && compare(*c, *r) == std::strong_ordering::greater;
}

}  // namespace velmor_daveziz_lib::updater
