// Our single-byte tables against the C library's converters. The tables are written out in the code
// because the system's converters differ from the required mappings on a few bytes; on every other
// byte both must agree, which catches a mistyped table entry.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "gdt/encoding.hpp"

namespace {

using gdt::encoding::decode;
using gdt::encoding::encode;
using gdt::encoding::GdtCharset;

class Converter {
public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

    // The converted bytes, or none when the converter refuses the input.
    std::optional<std::string> convert(std::string_view in) {
        iconv(cd_, nullptr, nullptr, nullptr, nullptr);  // reset the shift state
        std::string input(in);
        std::string out(64, '\0');
        char* src = input.data();
        std::size_t src_left = input.size();
        char* dst = out.data();
        std::size_t dst_left = out.size();
        if (iconv(cd_, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) return std::nullopt;
        out.resize(out.size() - dst_left);
        return out;
    }

private:
    iconv_t cd_;
};

char32_t utf32le_to_code_point(const std::string& s) {
    char32_t cp = 0;
    for (int k = 3; k >= 0; --k) cp = (cp << 8) | static_cast<unsigned char>(s[static_cast<std::size_t>(k)]);
    return cp;
}

std::string utf32le(char32_t cp) {
    std::string s(4, '\0');
    for (std::size_t k = 0; k < 4; ++k) s[k] = static_cast<char>((cp >> (8 * k)) & 0xFF);
    return s;
}

std::string utf8_to_utf32le(const std::string& text) {
    Converter c("UTF-32LE", "UTF-8");
    return c.convert(text).value_or("");
}

struct SystemSet {
    GdtCharset charset;
    const char* iconv_name;
    std::set<int> known_differences;  // bytes where the required mapping is not the system's
};

void PrintTo(const SystemSet& set, std::ostream* os) { *os << set.iconv_name; }

class AgainstIconv : public ::testing::TestWithParam<SystemSet> {};

TEST_P(AgainstIconv, EveryOtherByteMatches) {
    const SystemSet& set = GetParam();
    Converter to_unicode("UTF-32LE", set.iconv_name);
    Converter from_unicode(set.iconv_name, "UTF-32LE");
    if (!to_unicode.ok() || !from_unicode.ok()) GTEST_SKIP() << "iconv has no converter for " << set.iconv_name;

    int compared = 0;
    for (int b = 0; b < 256; ++b) {
        if (set.known_differences.contains(b)) continue;
        const std::string byte(1, static_cast<char>(b));
        const auto system = to_unicode.convert(byte);
        ASSERT_TRUE(system.has_value() && system->size() == 4) << set.iconv_name << " byte " << b;
        const char32_t expected = utf32le_to_code_point(*system);

        const std::string ours = utf8_to_utf32le(decode(set.charset, byte));
        ASSERT_EQ(ours.size(), 4u) << set.iconv_name << " byte " << b;
        EXPECT_EQ(utf32le_to_code_point(ours), expected)
            << set.iconv_name << " byte 0x" << std::hex << b << ": system U+" << static_cast<std::uint32_t>(expected);

        // And the way back: the system's encoder gives the same byte for that character.
        const auto back = from_unicode.convert(utf32le(expected));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, byte) << set.iconv_name << " byte " << b;
        ++compared;
    }
    EXPECT_EQ(compared, 256 - static_cast<int>(set.known_differences.size()));
}

// Characters the system cannot encode must not be encodable by us either, except the known bytes.
TEST_P(AgainstIconv, UnrepresentableCharactersAgree) {
    const SystemSet& set = GetParam();
    Converter from_unicode(set.iconv_name, "UTF-32LE");
    if (!from_unicode.ok()) GTEST_SKIP() << "iconv has no converter for " << set.iconv_name;
    std::set<std::string> own_repertoire;
    for (int b = 0; b < 256; ++b) own_repertoire.insert(decode(set.charset, std::string(1, static_cast<char>(b))));

    Converter to_utf8("UTF-8", "UTF-32LE");
    for (char32_t cp = 0x80; cp < 0x2600; ++cp) {
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        const std::string text = to_utf8.convert(utf32le(cp)).value_or("");
        const auto system = from_unicode.convert(utf32le(cp));
        const std::string ours = encode(set.charset, text);
        if (system.has_value()) {
            const int byte = static_cast<unsigned char>((*system)[0]);
            if (set.known_differences.contains(byte)) continue;
            EXPECT_EQ(ours, *system) << set.iconv_name << " U+" << std::hex << static_cast<std::uint32_t>(cp);
        } else if (!own_repertoire.contains(text)) {
            EXPECT_EQ(ours, "?") << set.iconv_name << " U+" << std::hex << static_cast<std::uint32_t>(cp);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SingleByteSets, AgainstIconv,
                         ::testing::Values(
                             // Some converters show 0x1A, 0x1C and 0x7F as the display symbols; ours keeps them ASCII.
                             SystemSet{GdtCharset::Cp437, "IBM437", {0x1A, 0x1C, 0x7F}},
                             SystemSet{GdtCharset::Iso8859_1, "ISO-8859-1", {}},
                             SystemSet{GdtCharset::Iso8859_15, "ISO-8859-15", {}},
                             // The system leaves these five unassigned; here they are the C1 controls.
                             SystemSet{GdtCharset::Windows1252, "CP1252", {0x81, 0x8D, 0x8F, 0x90, 0x9D}}),
                         [](const ::testing::TestParamInfo<SystemSet>& info) {
                             std::string name(gdt::encoding::charset_name(info.param.charset));
                             for (char& c : name) {
                                 if (c == '-') c = '_';
                             }
                             return name;
                         });

}  // namespace
