#include "gdt/encoding.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;
using gdt::encoding::charset_from_name;
using gdt::encoding::charset_name;
using gdt::encoding::decode;
using gdt::encoding::encode;
using gdt::encoding::gdt_charset_code;
using gdt::encoding::GdtCharset;
using gdt::encoding::kAllCharsets;

constexpr GdtCharset kSingleByte[] = {GdtCharset::Cp437, GdtCharset::Iso8859_1, GdtCharset::Iso8859_15,
                                      GdtCharset::Windows1252};

std::string hex(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) out += fmt::format("{:02X} ", static_cast<unsigned char>(c));
    return out;
}

// Code points of well-formed UTF-8 (the decoder's output is always well formed).
std::vector<char32_t> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.push_back(cp);
        i += len;
    }
    return out;
}

struct DecodeCase {
    GdtCharset charset;
    std::string bytes;
    std::string text;
};

// The cases the character sets are known by, each with the reason it matters.
TEST(Decode, KnownCases) {
    const std::vector<DecodeCase> cases = {
        {GdtCharset::Cp437, "\x8E\x94\x81", "Äöü"},
        {GdtCharset::Cp437, "\x99\x9A\x84\xE1", "ÖÜäß"},
        {GdtCharset::Cp437, "\x80", "Ç"},
        {GdtCharset::Cp437, "\xFF", "\u00A0"},
        // The low half is ASCII, controls included, not the display symbols of the code page.
        {GdtCharset::Cp437, "\x0D", "\r"},
        {GdtCharset::Cp437, "\x0A", "\n"},
        {GdtCharset::Cp437, "\x01", "\x01"},
        {GdtCharset::Cp437, "\x1A\x1C\x7F", "\x1A\x1C\x7F"},
        {GdtCharset::Iso8859_1, "\xA4", "¤"},
        {GdtCharset::Iso8859_1, "\x80\x9F\xFF", "\u0080\u009F\u00FF"},
        {GdtCharset::Iso8859_15, "\xA4", "€"},
        {GdtCharset::Iso8859_15, "\xA6\xA8\xB4\xB8\xBC\xBD\xBE", "ŠšŽžŒœŸ"},
        {GdtCharset::Windows1252, "\x80", "€"},
        {GdtCharset::Windows1252, "\x81\x8D\x8F\x90\x9D", "\u0081\u008D\u008F\u0090\u009D"},
        {GdtCharset::Windows1252, "\x8A\x9F\xE4", "ŠŸä"},
        // Byte-order-mark sniffing exists only in the two WHATWG sets.
        {GdtCharset::Windows1252, "\xEF\xBB\xBF\x41", "A"},
        {GdtCharset::Iso8859_15, "\xEF\xBB\xBF\x41", "A"},
        {GdtCharset::Iso8859_1, "\xEF\xBB\xBF\x41", "ï»¿A"},
        {GdtCharset::Cp437, "\xFF\xFE", "\u00A0\u25A0"},
        {GdtCharset::Utf8, "\x41\xFF\x42", "A\uFFFDB"},
        {GdtCharset::Utf8, "\xEF\xBB\xBF\x41", "\uFEFFA"},
        {GdtCharset::Utf8, "M\xC3\xBCller", "Müller"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode(c.charset, c.bytes), c.text) << charset_name(c.charset) << ": " << hex(c.bytes);
    }
}

// Each maximal invalid sequence is one U+FFFD: the longest start of a well-formed sequence, or a
// single byte where no sequence can start.
TEST(Decode, Utf8ReplacesEachMaximalInvalidSequence) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\xC3", "\uFFFD"},                              // truncated at the end
        {"\xF0\x9F\x98", "\uFFFD"},                      // one truncated four-byte sequence
        {"\xF0\x9F\x98"
         "A",
         "\uFFFDA"},                 // ... followed by ASCII, which survives
        {"\xE0\x80", "\uFFFD\uFFFD"},                    // overlong: E0 needs A0..BF next
        {"\xC0\xAF", "\uFFFD\uFFFD"},                    // C0 never starts a sequence
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},          // a surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\x80\xBF", "\uFFFD\uFFFD"},                    // stray continuation bytes
        {"\xF0\x9F\x98\x80", "\U0001F600"},              // well formed, outside the BMP
        {"a\xE2\x82"
         "b\xE2\x82\xAC",
         "a\uFFFDb€"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(decode(GdtCharset::Utf8, bytes), text) << hex(bytes);
}

TEST(Decode, ByteOrderMarkSwitchesToUtf16) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {std::string("\xFF\xFE\x41\x00", 4), "A"},
        {std::string("\xFE\xFF\x00\x41", 4), "A"},
        {std::string("\xFF\xFE\xE4\x00", 4), "ä"},
        {"\xFF\xFE", ""},
        {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\U0001F600"},            // a surrogate pair
        {"\xFE\xFF\xD8\x3D\xDE\x00"s, "\U0001F600"},
        {"\xFF\xFE\x41", "\uFFFD"},                             // odd last byte
        {"\xFF\xFE\x00\xDC"s, "\uFFFD"},                        // lone low surrogate
        {std::string("\xFF\xFE\x3D\xD8\x41\x00", 6), "\uFFFDA"},  // high surrogate, then no low one
        {"\xFF\xFE\x3D\xD8", "\uFFFD"},                         // high surrogate at the end
        {"\xFF\xFE\x3D\xD8\x41", "\uFFFD"},                     // ... and an odd byte: one error
        {"\xEF\xBB\xBF\xFF", "\uFFFD"},                         // malformed after a UTF-8 mark
        {"\xEF\xBB", "ï»"},                                     // not a whole mark
    };
    for (const GdtCharset cs : {GdtCharset::Iso8859_15, GdtCharset::Windows1252}) {
        for (const auto& [bytes, text] : cases) {
            EXPECT_EQ(decode(cs, bytes), text) << charset_name(cs) << ": " << hex(bytes);
        }
    }
}

struct EncodeCase {
    GdtCharset charset;
    std::string text;
    std::string bytes;
};

TEST(Encode, KnownCases) {
    const std::string emoji = "\U0001F600";
    const std::vector<EncodeCase> cases = {
        {GdtCharset::Cp437, "Äöü", "\x8E\x94\x81"},
        {GdtCharset::Cp437, "Müller", "\x4D\x81\x6C\x6C\x65\x72"},
        {GdtCharset::Cp437, "€", "?"},
        {GdtCharset::Iso8859_1, "€", "?"},
        {GdtCharset::Iso8859_15, "€", "\xA4"},
        {GdtCharset::Windows1252, "€", "\x80"},
        {GdtCharset::Iso8859_1, "Œ", "?"},
        {GdtCharset::Iso8859_15, "Œ", "\xBC"},
        {GdtCharset::Windows1252, "Œ", "\x8C"},
        {GdtCharset::Iso8859_15, "¤", "?"},  // its byte went to the euro sign
        {GdtCharset::Windows1252, "\u0081", "\x81"},
        {GdtCharset::Windows1252, "\u0080", "?"},
        {GdtCharset::Iso8859_1, "\u0080", "\x80"},
        {GdtCharset::Cp437, emoji, "?"},
        {GdtCharset::Iso8859_1, emoji, "?"},
        {GdtCharset::Iso8859_15, emoji, "?"},
        {GdtCharset::Windows1252, emoji, "?"},
        {GdtCharset::Utf8, emoji, "\xF0\x9F\x98\x80"},
        {GdtCharset::Utf8, "Müller", "M\xC3\xBCller"},
        {GdtCharset::Utf8, "\uFEFFA",
         "\xEF\xBB\xBF"
         "A"},
        // Text that is not UTF-8 after all: each maximal invalid sequence is one U+FFFD.
        {GdtCharset::Cp437,
         "A\xFF\xF0\x9F"
         "B",
         "A??B"},
        {GdtCharset::Utf8, "A\xFF", "A\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.charset, c.text), c.bytes) << charset_name(c.charset) << ": " << c.text;
    }
}

TEST(Encode, EmptyTextAndEmptyBytes) {
    for (const GdtCharset cs : kAllCharsets) {
        EXPECT_EQ(encode(cs, ""), "") << charset_name(cs);
        EXPECT_EQ(decode(cs, ""), "") << charset_name(cs);
    }
}

// Every byte decodes to exactly one character, and that character encodes back to the byte.
TEST(Totality, EveryByteDecodesAndEncodesBack) {
    for (const GdtCharset cs : kSingleByte) {
        for (int b = 0; b < 256; ++b) {
            const std::string byte(1, static_cast<char>(b));
            const std::string text = decode(cs, byte);
            ASSERT_EQ(code_points(text).size(), 1u) << charset_name(cs) << " byte " << b;
            EXPECT_EQ(encode(cs, text), byte) << charset_name(cs) << " byte " << b;
        }
    }
    for (int b = 0; b < 256; ++b) {
        const std::string text = decode(GdtCharset::Utf8, std::string(1, static_cast<char>(b)));
        EXPECT_EQ(code_points(text), std::vector<char32_t>{b < 0x80 ? static_cast<char32_t>(b) : U'\uFFFD'}) << b;
    }
}

// All 256 bytes in one content: no byte is lost or merged with a neighbour.
TEST(Totality, WholeByteRangeInOneContent) {
    std::string all;
    for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
    for (const GdtCharset cs :
         {GdtCharset::Cp437, GdtCharset::Iso8859_1, GdtCharset::Windows1252, GdtCharset::Iso8859_15}) {
        const std::string text = decode(cs, all);
        EXPECT_EQ(code_points(text).size(), 256u) << charset_name(cs);
        EXPECT_EQ(encode(cs, text), all) << charset_name(cs);
    }
    EXPECT_EQ(code_points(decode(GdtCharset::Utf8, all)).size(), 128u + 128u);
}

// decode(encode(text)) gives the text back for every character a set can represent, and a
// character it cannot represent becomes one "?".
TEST(Totality, DecodeOfEncodeWhereRepresentable) {
    for (const GdtCharset cs : kSingleByte) {
        std::string repertoire;
        for (int b = 0; b < 256; ++b) repertoire += decode(cs, std::string(1, static_cast<char>(b)));
        // Decoding the concatenation could sniff a byte-order mark; the text is built per byte.
        EXPECT_EQ(code_points(repertoire).size(), 256u);
        const std::string bytes = encode(cs, repertoire);
        ASSERT_EQ(bytes.size(), 256u) << charset_name(cs);
        for (int b = 0; b < 256; ++b) EXPECT_EQ(static_cast<unsigned char>(bytes[static_cast<std::size_t>(b)]), b);

        for (const std::string_view text : {"\u0100", "\u0394", "\u20AD", "\uFFFD", "\uFEFF", "\U0001F600"}) {
            if (repertoire.find(text) != std::string::npos) continue;
            EXPECT_EQ(encode(cs, text), "?") << charset_name(cs) << ": " << hex(text);
        }
    }
    const std::string mixed = "Grüße aus Köln: 5 µg, 37 °C, ½ l, ± 0,2 \u2264 € \U0001F600";
    EXPECT_EQ(decode(GdtCharset::Utf8, encode(GdtCharset::Utf8, mixed)), mixed);
    EXPECT_EQ(decode(GdtCharset::Windows1252, encode(GdtCharset::Windows1252, "Grüße, 5 µg, € 3")), "Grüße, 5 µg, € 3");
    EXPECT_EQ(decode(GdtCharset::Cp437, encode(GdtCharset::Cp437, "Grüße, 5 µg, ½ \u2264 3")),
              "Grüße, 5 µg, ½ \u2264 3");
}

TEST(CharsetNames, ConfigurationValuesAndGdtCodes) {
    const std::vector<std::tuple<GdtCharset, std::string_view, std::string_view>> table = {
        {GdtCharset::Cp437, "cp437", "2"},
        {GdtCharset::Iso8859_1, "iso8859-1", "3"},
        {GdtCharset::Iso8859_15, "iso8859-15", "3"},
        {GdtCharset::Windows1252, "windows-1252", "3"},
        {GdtCharset::Utf8, "utf8", "3"},
    };
    for (const auto& [cs, name, code] : table) {
        EXPECT_EQ(charset_name(cs), name);
        EXPECT_EQ(charset_from_name(name), cs);
        EXPECT_EQ(gdt_charset_code(cs), code);
    }
    for (const std::string_view other : {"UTF8", "utf-8", "latin1", "CP437", "", "iso8859-1 "}) {
        EXPECT_EQ(charset_from_name(other), std::nullopt) << other;
    }
    EXPECT_EQ(gdt::encoding::kDefaultCharset, GdtCharset::Cp437);
    EXPECT_EQ(static_cast<int>(GdtCharset::Utf8), 4);
}

}  // namespace
