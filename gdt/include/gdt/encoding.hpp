// Character sets of GDT field contents.
//
// A GDT file carries its field contents as bytes in one of five character sets that the device
// software and the practice agree on; the rest of the program holds text as UTF-8. `decode` turns the
// content bytes of one field into UTF-8 text and `encode` turns UTF-8 text into content bytes. Both
// are total: they never fail, so a strange byte or an unrepresentable character never stops an
// import or a request.
//
// Decoding:
// - Cp437: bytes 0x00-0x7F are the ASCII code points, control characters included (not the graphic
//   symbols of the display form); bytes 0x80-0xFF are the Unicode Consortium's code page 437 mapping.
// - Iso8859_1: every byte becomes the code point of the same value.
// - Iso8859_15, Windows1252: the WHATWG Encoding Standard's decoder with its byte-order-mark
//   sniffing: a content that starts with EF BB BF is UTF-8, FF FE is UTF-16LE, FE FF is UTF-16BE,
//   each without the mark and with U+FFFD for malformed input; any other content goes through the
//   WHATWG index (in windows-1252 the bytes 0x81, 0x8D, 0x8F, 0x90, 0x9D are the C1 controls).
// - Utf8: UTF-8 where each maximal invalid sequence becomes one U+FFFD; a leading byte-order mark
//   is kept as U+FEFF.
//
// Encoding converts each character by itself: the byte whose decoding gives it, else a single "?"
// (0x3F) in the four single-byte sets; Utf8 gives the text's bytes unchanged. The text is expected
// to be UTF-8; should it hold invalid sequences, each maximal invalid sequence counts as one U+FFFD
// (so "?" in the single-byte sets and EF BF BD in Utf8), which keeps every output well formed.
//
// Both operations work on one field content at a time; a record is never converted as a whole.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gdt::encoding {

enum class GdtCharset : std::uint8_t {
    Cp437 = 0,
    Iso8859_1 = 1,
    Iso8859_15 = 2,
    Windows1252 = 3,
    Utf8 = 4,
};

// The character set used wherever none is configured.
inline constexpr GdtCharset kDefaultCharset = GdtCharset::Cp437;

// All five, in the order of their values.
inline constexpr std::array<GdtCharset, 5> kAllCharsets = {
    GdtCharset::Cp437, GdtCharset::Iso8859_1, GdtCharset::Iso8859_15, GdtCharset::Windows1252, GdtCharset::Utf8,
};

// The configuration value that selects the set: "cp437", "iso8859-1", "iso8859-15",
// "windows-1252", "utf8".
std::string_view charset_name(GdtCharset charset);

// The set whose configuration value is exactly `name` (case matters), or none.
std::optional<GdtCharset> charset_from_name(std::string_view name);

// The GDT code of the set as written in field 9206: "2" for Cp437, "3" for all others.
std::string_view gdt_charset_code(GdtCharset charset);

// The content bytes of one field (without the line's CR LF) as UTF-8 text.
std::string decode(GdtCharset charset, std::string_view bytes);

// UTF-8 text as content bytes of `charset`.
std::string encode(GdtCharset charset, std::string_view text);

}  // namespace gdt::encoding
