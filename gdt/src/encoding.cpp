/*
 * Converts text between UTF-8 and the character sets of GDT contents. Each single-byte set is
 * worked out at compile time from the code points of its upper 128 bytes: a table of UTF-8 forms
 * serves decoding, and a list sorted by code point serves encoding by binary search. `decode` goes
 * through `decode_to`, which chooses per set between the plain table, byte-order-mark sniffing and
 * the UTF-8 decoder, while `encode` looks up one code point after the other. The tables are
 * constant, so calls share no changing state and need no order.
 */
#include "gdt/encoding.hpp"

#include <cstring>

#include "utf.hpp"

namespace gdt::encoding {
namespace {

using detail::ascii_prefix_length;

using HighHalf = std::array<char16_t, 128>;

// Bytes 0x80-0xFF of code page 437 as the Unicode Consortium maps them (bytes 0x00-0x7F are ASCII).
constexpr HighHalf kCp437High = {
    // 0x80
    u'\u00C7',
    u'\u00FC',
    u'\u00E9',
    u'\u00E2',
    u'\u00E4',
    u'\u00E0',
    u'\u00E5',
    u'\u00E7',
    u'\u00EA',
    u'\u00EB',
    u'\u00E8',
    u'\u00EF',
    u'\u00EE',
    u'\u00EC',
    u'\u00C4',
    u'\u00C5',
    // 0x90
    u'\u00C9',
    u'\u00E6',
    u'\u00C6',
    u'\u00F4',
    u'\u00F6',
    u'\u00F2',
    u'\u00FB',
    u'\u00F9',
    u'\u00FF',
    u'\u00D6',
    u'\u00DC',
    u'\u00A2',
    u'\u00A3',
    u'\u00A5',
    u'\u20A7',
    u'\u0192',
    // 0xA0
    u'\u00E1',
    u'\u00ED',
    u'\u00F3',
    u'\u00FA',
    u'\u00F1',
    u'\u00D1',
    u'\u00AA',
    u'\u00BA',
    u'\u00BF',
    u'\u2310',
    u'\u00AC',
    u'\u00BD',
    u'\u00BC',
    u'\u00A1',
    u'\u00AB',
    u'\u00BB',
    // 0xB0
    u'\u2591',
    u'\u2592',
    u'\u2593',
    u'\u2502',
    u'\u2524',
    u'\u2561',
    u'\u2562',
    u'\u2556',
    u'\u2555',
    u'\u2563',
    u'\u2551',
    u'\u2557',
    u'\u255D',
    u'\u255C',
    u'\u255B',
    u'\u2510',
    // 0xC0
    u'\u2514',
    u'\u2534',
    u'\u252C',
    u'\u251C',
    u'\u2500',
    u'\u253C',
    u'\u255E',
    u'\u255F',
    u'\u255A',
    u'\u2554',
    u'\u2569',
    u'\u2566',
    u'\u2560',
    u'\u2550',
    u'\u256C',
    u'\u2567',
    // 0xD0
    u'\u2568',
    u'\u2564',
    u'\u2565',
    u'\u2559',
    u'\u2558',
    u'\u2552',
    u'\u2553',
    u'\u256B',
    u'\u256A',
    u'\u2518',
    u'\u250C',
    u'\u2588',
    u'\u2584',
    u'\u258C',
    u'\u2590',
    u'\u2580',
    // 0xE0
    u'\u03B1',
    u'\u00DF',
    u'\u0393',
    u'\u03C0',
    u'\u03A3',
    u'\u03C3',
    u'\u00B5',
    u'\u03C4',
    u'\u03A6',
    u'\u0398',
    u'\u03A9',
    u'\u03B4',
    u'\u221E',
    u'\u03C6',
    u'\u03B5',
    u'\u2229',
    // 0xF0
    u'\u2261',
    u'\u00B1',
    u'\u2265',
    u'\u2264',
    u'\u2320',
    u'\u2321',
    u'\u00F7',
    u'\u2248',
    u'\u00B0',
    u'\u2219',
    u'\u00B7',
    u'\u221A',
    u'\u207F',
    u'\u00B2',
    u'\u25A0',
    u'\u00A0',
};

// Slot i stands for byte 0x80 + i and holds the code point of the same value, which is ISO-8859-1
// with its C1 controls; the other two WHATWG tables start from it.
constexpr HighHalf identity_high() {
    HighHalf t{};
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<char16_t>(0x80 + i);
    return t;
}

constexpr HighHalf kIso8859_1High = identity_high();

// The WHATWG index of ISO-8859-15: ISO-8859-1 with eight code points replaced.
constexpr HighHalf iso8859_15_high() {
    HighHalf t = identity_high();
    // Indexes are the byte less 0x80: byte 0xA4 is slot 0x24 and now means the euro sign. The code
    // point it held before, U+00A4, is then absent from the set and encodes as "?".
    t[0xA4 - 0x80] = u'\u20AC';
    t[0xA6 - 0x80] = u'\u0160';
    t[0xA8 - 0x80] = u'\u0161';
    t[0xB4 - 0x80] = u'\u017D';
    t[0xB8 - 0x80] = u'\u017E';
    t[0xBC - 0x80] = u'\u0152';
    t[0xBD - 0x80] = u'\u0153';
    t[0xBE - 0x80] = u'\u0178';
    return t;
}

constexpr HighHalf kIso8859_15High = iso8859_15_high();

// The WHATWG index of windows-1252: 0x80-0x9F as below (the five unassigned bytes are the C1
// controls of the same value), 0xA0-0xFF as ISO-8859-1.
constexpr HighHalf windows1252_high() {
    HighHalf t = identity_high();
    constexpr std::array<char16_t, 32> c1 = {
        u'\u20AC', u'\u0081', u'\u201A', u'\u0192', u'\u201E', u'\u2026', u'\u2020', u'\u2021',
        u'\u02C6', u'\u2030', u'\u0160', u'\u2039', u'\u0152', u'\u008D', u'\u017D', u'\u008F',
        u'\u0090', u'\u2018', u'\u2019', u'\u201C', u'\u201D', u'\u2022', u'\u2013', u'\u2014',
        u'\u02DC', u'\u2122', u'\u0161', u'\u203A', u'\u0153', u'\u009D', u'\u017E', u'\u0178',
    };
    // Only the first 32 slots are replaced. Unassigned bytes such as 0x81 keep a code point of
    // their own, as `invertible` demands that all slots differ.
    for (std::size_t i = 0; i < c1.size(); ++i) t[i] = c1[i];
    return t;
}

constexpr HighHalf kWindows1252High = windows1252_high();

using detail::Utf8Char;

struct InverseEntry {
    char16_t code_point = 0;
    unsigned char byte = 0;
};

// Everything a single-byte set needs, computed at compile time from its high half.
struct SingleByteSet {
    HighHalf high{};
    std::array<Utf8Char, 256> utf8{};  // every byte, ASCII included
    std::array<InverseEntry, 128> inverse{};  // sorted by code point
};

// A `char16_t` needs at most three bytes. U+20AC gives 0xE0 | 2, 0x80 | 0x02 and 0x80 | 0x2C, that
// is E2 82 AC. Surrogates are not singled out, so a table must not hold any.
constexpr Utf8Char to_utf8(char16_t c) {
    Utf8Char u;
    if (c < 0x80) {
        u.bytes[0] = static_cast<char>(c);
        u.size = 1;
    } else if (c < 0x800) {
        u.bytes[0] = static_cast<char>(0xC0 | (c >> 6));
        u.bytes[1] = static_cast<char>(0x80 | (c & 0x3F));
        u.size = 2;
    } else {
        u.bytes[0] = static_cast<char>(0xE0 | (c >> 12));
        u.bytes[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        u.bytes[2] = static_cast<char>(0x80 | (c & 0x3F));
        u.size = 3;
    }
    return u;
}

constexpr SingleByteSet make_set(const HighHalf& high) {
    SingleByteSet s;
    s.high = high;
    for (std::size_t i = 0; i < 0x80; ++i) s.utf8[i] = to_utf8(static_cast<char16_t>(i));
    for (std::size_t i = 0; i < high.size(); ++i) {
        s.utf8[0x80 + i] = to_utf8(high[i]);
        // The inverse covers the high bytes only; `lookup` answers ASCII without it.
        s.inverse[i] = InverseEntry{high[i], static_cast<unsigned char>(0x80 + i)};
    }
    // Insertion sort: small, and usable in a constant expression.
    for (std::size_t i = 1; i < s.inverse.size(); ++i) {
        // The entries before i are sorted already; larger ones move up one place until the gap
        // fits `e`.
        InverseEntry e = s.inverse[i];
        std::size_t j = i;
        while (j > 0 && s.inverse[j - 1].code_point > e.code_point) {
            s.inverse[j] = s.inverse[j - 1];
            --j;
        }
        s.inverse[j] = e;
    }
    return s;
}

// A table whose high half held an ASCII code point or one code point twice would not invert.
constexpr bool invertible(const SingleByteSet& s) {
    for (std::size_t i = 0; i < s.inverse.size(); ++i) {
        if (s.inverse[i].code_point < 0x80) return false;
        // After the sort equal code points are neighbours, so comparing each entry with the one
        // before finds every duplicate.
        if (i > 0 && s.inverse[i - 1].code_point == s.inverse[i].code_point) return false;
    }
    return true;
}

constexpr SingleByteSet kCp437 = make_set(kCp437High);
constexpr SingleByteSet kIso8859_1 = make_set(kIso8859_1High);
constexpr SingleByteSet kIso8859_15 = make_set(kIso8859_15High);
constexpr SingleByteSet kWindows1252 = make_set(kWindows1252High);

// A mistyped table entry that breaks the inverse stops the build here instead of encoding wrongly
// at run time.
static_assert(invertible(kCp437) && invertible(kIso8859_1) && invertible(kIso8859_15) && invertible(kWindows1252));

// UTF-8 has no table and would get that of code page 437, so callers deal with UTF-8 before they
// ask. The reference is to a static table and stays valid for the whole run.
const SingleByteSet& single_byte_set(GdtCharset charset) {
    switch (charset) {
        case GdtCharset::Iso8859_1: return kIso8859_1;
        case GdtCharset::Iso8859_15: return kIso8859_15;
        case GdtCharset::Windows1252: return kWindows1252;
        case GdtCharset::Cp437:
        case GdtCharset::Utf8: break;
    }
    return kCp437;
}

std::size_t decode_single_byte(const SingleByteSet& set, std::string_view in, char* out) {
    // Without a branch per byte: each entry is copied whole (four bytes; the decoder's bound has
    // room for the one beyond the last character) and the write position moves by its size.
    char* w = out;
    for (const char b : in) {
        // `char` may be signed; without the cast a byte such as 0x84 could become a negative
        // index.
        const Utf8Char& c = set.utf8[static_cast<unsigned char>(b)];
        std::memcpy(w, &c, sizeof c);
        // For 0x84 in code page 437 the form is C3 A4 and the position moves by two, so the next
        // copy overwrites the surplus bytes. Those after the last character lie beyond the
        // returned length.
        w += c.size;
    }
    return static_cast<std::size_t>(w - out);
}

std::optional<unsigned char> lookup(const SingleByteSet& set, char32_t cp) {
    if (cp < 0x80) return static_cast<unsigned char>(cp);
    // The table holds 16-bit code points, so nothing above U+FFFF can be in it.
    if (cp > 0xFFFF) return std::nullopt;
    std::size_t lo = 0;
    std::size_t hi = set.inverse.size();
    // Narrows to the first entry not below `cp`. For a code point above all entries `lo` ends at
    // the list's size, hence the bounds test before the entry is read.
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (set.inverse[mid].code_point < cp) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < set.inverse.size() && set.inverse[lo].code_point == cp) return set.inverse[lo].byte;
    return std::nullopt;
}

std::string encode_single_byte(const SingleByteSet& set, std::string_view text) {
    const std::size_t ascii = ascii_prefix_length(text);
    if (ascii == text.size()) return std::string(text);
    std::string out(text.substr(0, ascii));
    // Each code point takes at least one byte of `text` and gives exactly one byte, so the output
    // never outgrows this.
    out.reserve(text.size());
    std::size_t i = ascii;
    while (i < text.size()) {
        const char32_t cp = detail::next_code_point(text, i);
        // `next_code_point` moves `i` on. The euro sign becomes 0x80 in windows-1252 but "?" in
        // code page 437, which lacks it.
        out.push_back(static_cast<char>(lookup(set, cp).value_or('?')));
    }
    return out;
}

// The WHATWG "decode" with byte-order-mark sniffing, for the two sets that the standard governs.
std::size_t decode_sniffing(const SingleByteSet& set, std::string_view in, char* out) {
    // `substr` clips at the end of the input, so one shorter than the mark just compares unequal.
    const auto starts = [&](std::string_view mark) { return in.substr(0, mark.size()) == mark; };
    if (starts("\xEF\xBB\xBF")) return detail::decode_utf8_lossy(in.substr(3), out);
    // A mark overrides the configured set and is itself dropped: FF FE 41 00 is read as
    // little-endian UTF-16 and gives "A".
    if (starts("\xFF\xFE")) return detail::decode_utf16_lossy(in.substr(2), false, out);
    if (starts("\xFE\xFF")) return detail::decode_utf16_lossy(in.substr(2), true, out);
    return decode_single_byte(set, in, out);
}

}  // namespace

std::string_view charset_name(GdtCharset charset) {
    switch (charset) {
        case GdtCharset::Cp437: return "cp437";
        case GdtCharset::Iso8859_1: return "iso8859-1";
        case GdtCharset::Iso8859_15: return "iso8859-15";
        case GdtCharset::Windows1252: return "windows-1252";
        case GdtCharset::Utf8: return "utf8";
    }
    return "cp437";
}

// Compares exactly, case included: "utf8" is found, "UTF-8" is not. Going through `charset_name`
// keeps both directions in step, provided a new set is also added to `kAllCharsets`.
std::optional<GdtCharset> charset_from_name(std::string_view name) {
    for (GdtCharset c : kAllCharsets) {
        if (charset_name(c) == name) return c;
    }
    return std::nullopt;
}

// Not reversible: "3" does not tell which of the other sets was used.
std::string_view gdt_charset_code(GdtCharset charset) { return charset == GdtCharset::Cp437 ? "2" : "3"; }

namespace detail {

// `out` needs room for `decoded_bound(bytes.size())` bytes, as the table decoder also writes a
// little past its last character.
std::size_t decode_to(GdtCharset charset, std::string_view bytes, char* out) {
    switch (charset) {
        case GdtCharset::Cp437:
        // No sniffing for these two: in code page 437 a leading FF FE is the ordinary characters
        // U+00A0 and U+25A0.
        case GdtCharset::Iso8859_1: return decode_single_byte(single_byte_set(charset), bytes, out);
        case GdtCharset::Iso8859_15:
        case GdtCharset::Windows1252: return decode_sniffing(single_byte_set(charset), bytes, out);
        case GdtCharset::Utf8: return decode_utf8_lossy(bytes, out);
    }
    return decode_single_byte(kCp437, bytes, out);
}

// Null tells the record reader to use its UTF-8 decoder; otherwise the result points to 256 forms,
// indexed by the unsigned byte.
const Utf8Char* single_byte_forms(GdtCharset charset) {
    if (charset == GdtCharset::Utf8) return nullptr;
    return single_byte_set(charset).utf8.data();
}

// For bytes that follow an already decoded start. Unlike `decode_to` it never looks for a mark,
// since one counts only at the beginning of a content.
std::size_t decode_rest_to(GdtCharset charset, std::string_view bytes, char* out) {
    if (charset == GdtCharset::Utf8) return decode_utf8_lossy(bytes, out);
    return decode_single_byte(single_byte_set(charset), bytes, out);
}

}  // namespace detail

std::string decode(GdtCharset charset, std::string_view bytes) {
    // Plain ASCII reads the same in every set (no byte-order mark is ASCII).
    if (ascii_prefix_length(bytes) == bytes.size()) return std::string(bytes);
    std::string out;
    // The string gets the worst-case size without being zero-filled first, and the length the
    // decoder returns becomes its final size.
    out.resize_and_overwrite(detail::decoded_bound(bytes.size()),
                             [&](char* p, std::size_t) { return detail::decode_to(charset, bytes, p); });
    return out;
}

std::string encode(GdtCharset charset, std::string_view text) {
    // UTF-8 text still passes through the lossy decoder, so malformed sequences are not copied out
    // as they stand.
    if (charset == GdtCharset::Utf8) return decode(GdtCharset::Utf8, text);
    return encode_single_byte(single_byte_set(charset), text);
}

}  // namespace gdt::encoding
