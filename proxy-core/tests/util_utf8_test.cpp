#include "proxy_core/util/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::u32string decode(std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) out.push_back(proxy_core::util::next_code_point(text, i));
    return out;
}

std::string encode(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) proxy_core::util::append_utf8(out, c);
    return out;
}

}  // namespace

// The decoder reads what the repair keeps and replaces exactly what it replaces: decoding and
// encoding again gives to_valid_utf8() of the text.
TEST(JsonUtf8, DecodingAndEncodingAgainIsTheRepair) {
    struct Case {
        std::string text;
        std::u32string code_points;
    };
    const std::vector<Case> cases = {
        {"", U""},
        {"Ab", U"Ab"},
        {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", U"\u00E4\u20AC\U0001F600"},
        {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
        {"\x80", U"\uFFFD"},                   // stray continuation byte
        {"\xC0\xAF", U"\uFFFD\uFFFD"},         // overlong: no lead byte at all, then a stray byte
        {"\xE2\x82", U"\uFFFD"},               // cut-off three-byte sequence: one replacement
        {"\xE2\x82x", U"\uFFFDx"},
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // a surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF0\x9F\x98", U"\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.text), c.code_points) << c.text;
        EXPECT_EQ(encode(decode(c.text)), proxy_core::util::to_valid_utf8(c.text)) << c.text;
    }
}
