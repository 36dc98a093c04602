#include "gdt/parser.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "gdt/fields.hpp"
#include "utf.hpp"

namespace gdt::parser {
namespace {

constexpr std::size_t kMinLineBytes = 9;    // 3 length digits, 4 identifier digits, CR LF
constexpr std::size_t kContentOffset = 7;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bit i says that byte i of the 64 at `p` is a CR directly followed by an LF. Reads 65 bytes.
// A whole block at a time keeps the search free of a branch per byte or per line.
std::uint64_t crlf_bits(const char* p) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    std::uint64_t crs = 0;
    std::uint64_t lfs = 0;
    for (int k = 0; k < 4; ++k) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        crs |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr)))) << (16 * k);
        lfs |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * k);
    }
    // An LF at i + 1 belongs to a CR at i; the 65th byte completes the last position.
    return crs & ((lfs >> 1) | (static_cast<std::uint64_t>(p[64] == '\n') << 63));
#else
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n') bits |= std::uint64_t{1} << i;
    }
    return bits;
#endif
}

// The length of the ASCII start of the `n` bytes at `src` (`n` when all of them are ASCII). Reads
// stay before `src_end`. The first 32 bytes are tested in one step, as most contents are shorter.
std::size_t ascii_prefix(const char* src, std::size_t n, const char* src_end) {
#if defined(__SSE2__)
    // Reads 32 bytes, then whole sixteens up to `n`.
    if (static_cast<std::size_t>(src_end - src) >= std::max<std::size_t>(32, (n + 15) & ~std::size_t{15})) {
        const auto chunk = [&](std::size_t i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            return static_cast<std::uint32_t>(_mm_movemask_epi8(v));
        };
        std::uint32_t high = chunk(0) | (chunk(16) << 16);
        if (n < 32) high &= (std::uint32_t{1} << n) - 1;
        if (high != 0) return static_cast<std::size_t>(__builtin_ctz(high));
        for (std::size_t i = 32; i < n; i += 16) {
            std::uint32_t h = chunk(i);
            if (n - i < 16) h &= (std::uint32_t{1} << (n - i)) - 1;
            if (h != 0) return i + static_cast<std::size_t>(__builtin_ctz(h));
        }
        return n;
    }
#endif
    return encoding::detail::ascii_prefix_length(std::string_view(src, n));
}

// Whether the first seven of the eight bytes at `p` are decimal digits, all in one word where the
// byte order allows. It may say no for digits followed by certain bytes; the caller then takes the
// general path, which decides exactly.
bool seven_digits(const char* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ 0x3030303030303030ULL;  // a digit becomes 0..9
        // A byte of 10 or more gets its top bit set by the addition, one of 0x80 or more has it.
        return ((x | (x + 0x7676767676767676ULL)) & 0x0080808080808080ULL) == 0;
    } else {
        return is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) && is_digit(p[4]) &&
               is_digit(p[5]) && is_digit(p[6]);
    }
}

// One number field of a line, read the tolerant way; the two texts are its failure reasons.
std::expected<std::uint64_t, GdtError> read_number_field(std::string_view digits, std::uint64_t max,
                                                         std::string_view not_utf8,
                                                         std::string_view not_parsable) {
    if (!encoding::detail::is_valid_utf8(digits)) return std::unexpected(GdtError::invalid_line(std::string(not_utf8)));
    const auto value = parse_unsigned(digits, max);
    if (!value) return std::unexpected(GdtError::invalid_line(fmt::format("{}: {}", not_parsable, digits)));
    return *value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<GdtLine, GdtError> parse_line(std::string_view line) {
    if (line.size() < kMinLineBytes) return std::unexpected(GdtError::invalid_line("Zeile zu kurz (< 9 Bytes)"));

    std::uint16_t id = 0;
    const char* p = line.data();
    if (seven_digits(p)) {
        // The usual case: seven plain digits; the declared length is not used.
        id = static_cast<std::uint16_t>((p[3] - '0') * 1000 + (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0'));
    } else {
        const auto length =
            read_number_field(line.substr(0, 3), std::numeric_limits<std::uint64_t>::max(), "Längenfeld kein UTF-8",
                              "Länge nicht parsierbar");
        if (!length) return std::unexpected(length.error());
        const auto parsed_id = read_number_field(line.substr(3, 4), std::numeric_limits<std::uint16_t>::max(),
                                                 "Feld-ID kein UTF-8", "Feld-ID nicht parsierbar");
        if (!parsed_id) return std::unexpected(parsed_id.error());
        id = static_cast<std::uint16_t>(*parsed_id);
    }

    std::size_t end = line.size();
    if (line.ends_with("\r\n")) end -= 2;
    return GdtLine{id, line.substr(kContentOffset, end - kContentOffset)};
}

std::expected<std::string, GdtError> write_line(std::uint16_t id, std::string_view content) {
    if (content.size() > kMaxContentBytes) return std::unexpected(GdtError::field_too_long(content.size()));
    if (id > 9999) return std::unexpected(GdtError::invalid_line(fmt::format("Feld-ID nicht vierstellig: {}", id)));
    std::string line;
    line.reserve(content.size() + kMinLineBytes);
    fmt::format_to(std::back_inserter(line), "{:03}{:04}", content.size() + kMinLineBytes, id);
    line.append(content);
    line.append("\r\n");
    return line;
}

namespace {

// Bytes beyond a record's text capacity that are always allocated: one 16-byte store of a short
// value may reach past the value's end.
constexpr std::size_t kStoreSlack = 16;

[[noreturn]] void panic(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// What the reader needs to size a record before it reads: the number of CR LF pairs (each ends a
// line) and of bytes at 0x80 or above (each may decode to more than one byte).
struct Census {
    std::size_t line_ends = 0;
    std::size_t high_bytes = 0;
};

// Set bits of `x`. Written out, as the baseline instruction set has no population count and the
// compiler's fallback is a library call.
inline std::size_t bit_count(std::uint64_t x) {
#if defined(__POPCNT__)
    return static_cast<std::size_t>(__builtin_popcountll(x));
#else
    x = x - ((x >> 1) & 0x5555555555555555ULL);
    x = (x & 0x3333333333333333ULL) + ((x >> 2) & 0x3333333333333333ULL);
    x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0FULL;
    return static_cast<std::size_t>((x * 0x0101010101010101ULL) >> 56);
#endif
}

Census take_census(const char* begin, const char* end) {
    Census c;
    const char* p = begin;
    for (; end - p > 64; p += 64) {
        c.line_ends += bit_count(crlf_bits(p));
#if defined(__SSE2__)
        std::uint64_t high = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            high |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))) << (16 * k);
        }
        c.high_bytes += bit_count(high);
#else
        for (int i = 0; i < 64; ++i) c.high_bytes += static_cast<unsigned char>(p[i]) >= 0x80 ? 1 : 0;
#endif
    }
    for (; p < end; ++p) {
        if (end - p >= 2 && p[0] == '\r' && p[1] == '\n') ++c.line_ends;
        if (static_cast<unsigned char>(*p) >= 0x80) ++c.high_bytes;
    }
    return c;
}

}  // namespace

namespace detail {

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>::GrowBuffer(const GrowBuffer& other) {
    if (other.size_ == 0) return;
    data_ = static_cast<T*>(::operator new((other.size_ + Slack) * sizeof(T)));
    std::memcpy(data_, other.data_, other.size_ * sizeof(T));
    size_ = other.size_;
    capacity_ = other.size_;
}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>& GrowBuffer<T, Slack>::operator=(const GrowBuffer& other) {
    if (this != &other) *this = GrowBuffer(other);
    return *this;
}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>::GrowBuffer(GrowBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>& GrowBuffer<T, Slack>::operator=(GrowBuffer&& other) noexcept {
    if (this != &other) {
        ::operator delete(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>::~GrowBuffer() {
    ::operator delete(data_);
}

template <class T, std::size_t Slack>
T* GrowBuffer<T, Slack>::reserve_more(std::size_t more) {
    // A buffer asked for room always has storage, even for none: the reader stores into it.
    if (more > capacity_ - size_ || data_ == nullptr) {
        const std::size_t want = std::max(size_ + more, capacity_ + capacity_ / 2);
        // Trivially copyable elements come to life in the new storage as they are copied there.
        T* grown = static_cast<T*>(::operator new((want + Slack) * sizeof(T)));
        if (size_ != 0) std::memcpy(grown, data_, size_ * sizeof(T));
        ::operator delete(data_);
        data_ = grown;
        capacity_ = want;
    }
    return data_ + size_;
}

template <class T, std::size_t Slack>
void GrowBuffer<T, Slack>::trim() {
    if (capacity_ - size_ > size_ / 8 + 8) *this = GrowBuffer(*this);
}

static_assert(std::is_trivially_copyable_v<GdtField>);
template class GrowBuffer<GdtField, 0>;
template class GrowBuffer<char, kStoreSlack>;

}  // namespace detail

void GdtRecord::add(std::uint16_t id, std::string_view value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
        panic("GdtRecord: Werte über 4 GiB passen nicht in einen Datensatz");
    }
    char* out = text_.reserve_more(value.size());
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    *fields_.reserve_more(1) =
        GdtField{id, static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(value.size())};
    fields_.set_size(fields_.size() + 1);
    text_.set_size(text_.size() + value.size());
}

void GdtRecord::foreign_field() { panic("GdtRecord: Feld gehört nicht zu diesem Datensatz"); }

std::optional<std::string_view> GdtRecord::first_value(std::uint16_t id) const {
    for (const GdtField& f : fields()) {
        if (f.id == id) return value(f);
    }
    return std::nullopt;
}

std::vector<std::string_view> GdtRecord::all_values(std::uint16_t id) const {
    std::vector<std::string_view> values;
    for (const GdtField& f : fields()) {
        if (f.id == id) values.push_back(value(f));
    }
    return values;
}

bool operator==(const GdtRecord& a, const GdtRecord& b) {
    const auto fa = a.fields();
    const auto fb = b.fields();
    if (a.record_type != b.record_type || fa.size() != fb.size()) return false;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        if (fa[i].id != fb[i].id || a.value(fa[i]) != b.value(fb[i])) return false;
    }
    return true;
}

// Flattened: the per-line steps are small and run millions of times on a large file.
[[gnu::flatten]] std::expected<GdtRecord, GdtError> parse_record(std::string_view bytes, encoding::GdtCharset charset) {
    if (bytes.size() > kMaxRecordBytes) {
        return std::unexpected(GdtError::invalid_line(fmt::format("Datensatz zu groß: {} Bytes", bytes.size())));
    }
    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();

    // Sized once, up front: a field per line end (and one for a last line without), and text for
    // every content at its full length, less the nine bytes of digits and CR LF each line has,
    // plus one byte for each byte that may decode to two (as an umlaut does). A file of other
    // characters, or one with many short lines, makes the text grow on the way.
    const Census census = take_census(begin, end);
    GdtRecord record;
    const std::size_t overhead = census.line_ends * kMinLineBytes;
    GdtField* const fields = record.fields_.reserve_more(census.line_ends + 1);
    std::size_t field_count = 0;
    // The text in use is kept here, not in the record, while reading: stores through a char
    // pointer could otherwise touch anything, and the counts would go back to memory at every one.
    char* text = record.text_.reserve_more((bytes.size() > overhead ? bytes.size() - overhead : 0) +
                                           (charset == encoding::GdtCharset::Utf8 ? 0 : census.high_bytes));
    std::size_t used = 0;
    std::size_t room = record.text_.capacity();
    const auto grow = [&](std::size_t more) {
        record.text_.set_size(used);
        text = record.text_.reserve_more(more) - used;
        room = record.text_.capacity() - used;
    };

    // Decoding may lengthen a content, and its final length is known only afterwards: where the
    // text has no room for the longest decoding, a content is decoded here first and then copied
    // at its real length, so that the text grows only when the values really need it.
    std::unique_ptr<char[]> scratch;
    std::size_t scratch_size = 0;

    // One line that the scan below accepts: `before_terminator` bytes and, if `terminated`, CR LF.
    const auto read_line = [&](const char* p, std::size_t before_terminator, bool terminated) {
        std::uint16_t id = 0;
        std::string_view content;
        if (seven_digits(p)) {
            // The usual line, read here without the general path's error texts.
            id = static_cast<std::uint16_t>((p[3] - '0') * 1000 + (p[4] - '0') * 100 + (p[5] - '0') * 10 +
                                            (p[6] - '0'));
            content = std::string_view(p + kContentOffset, before_terminator - kContentOffset);
        } else {
            const auto parsed = parse_line(std::string_view(p, before_terminator + (terminated ? 2 : 0)));
            if (!parsed) return;  // malformed lines never fail a record
            id = parsed->id;
            content = parsed->content;
        }
        const auto append = [&](std::size_t length) {
            fields[field_count++] = GdtField{id, static_cast<std::uint32_t>(used), static_cast<std::uint32_t>(length)};
            used += length;
            room -= length;
        };
        if (content.size() > room) [[unlikely]] grow(content.size());
        char* const out = text + used;
        // ASCII reads the same in every set: an ASCII content is copied as it is, and of any other
        // only what follows its ASCII start is decoded. A byte-order mark is not ASCII: a content
        // that has one is decoded whole.
#if defined(__SSE2__)
        if (content.size() < 16 && end - content.data() >= 16) {
            // Most values: up to fifteen ASCII bytes. One load tests them, one store copies them
            // (the text has room for the store's bytes beyond the value).
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(content.data()));
            const auto high = static_cast<std::uint32_t>(_mm_movemask_epi8(v)) & ((1u << content.size()) - 1);
            if (high == 0) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
                append(content.size());
                return;
            }
        }
#endif
        const std::size_t ascii = ascii_prefix(content.data(), content.size(), end);
        if (ascii == content.size()) {
            if (!content.empty()) std::memcpy(out, content.data(), content.size());
            append(content.size());
            return;
        }
        const std::size_t need = encoding::detail::decoded_bound(content.size());
        const bool direct = need <= room;
        if (!direct && need > scratch_size) {
            scratch_size = need;
            scratch = std::make_unique_for_overwrite<char[]>(scratch_size);
        }
        char* const target = direct ? out : scratch.get();
        std::size_t length = 0;
        if (ascii == 0) {
            length = encoding::detail::decode_to(charset, content, target);
        } else {
            std::memcpy(target, content.data(), ascii);
            length = ascii + encoding::detail::decode_rest_to(charset, content.substr(ascii), target + ascii);
        }
        if (!direct) {
            if (length > room) grow(length);
            std::memcpy(text + used, target, length);
        }
        append(length);
    };

    // Every CR LF ends a line, and the next line starts after it. A CR LF cannot begin inside the
    // previous one's LF, so the pairs found over the whole input are exactly the line ends of a
    // scan that looks for the first CR LF of the remaining input again and again.
    const char* line_start = begin;
    const auto line_end = [&](const char* cr) {
        const auto before = static_cast<std::size_t>(cr - line_start);
        if (before >= kContentOffset) read_line(line_start, before, true);  // else empty or truncated
        line_start = cr + 2;
    };
    const char* block = begin;
    for (; end - block > 64; block += 64) {
        __builtin_prefetch(block + 1024);
        for (std::uint64_t bits = crlf_bits(block); bits != 0; bits &= bits - 1) {
            line_end(block + __builtin_ctzll(bits));
        }
    }
    for (; end - block >= 2; ++block) {
        if (block[0] == '\r' && block[1] == '\n') line_end(block);
    }
    // A last line without CR LF counts from nine bytes on; a shorter fragment is ignored.
    if (const auto rest = static_cast<std::size_t>(end - line_start); rest >= kMinLineBytes) {
        read_line(line_start, rest, false);
    }

    record.fields_.set_size(field_count);
    record.text_.set_size(used);
    // The estimates fell short only when a file needed more; should they have been far too generous
    // (many short or refused lines), the record gives back what it does not use.
    record.fields_.trim();
    record.text_.trim();

    for (const GdtField& f : record.fields()) {
        if (f.id != field::kRecordType) continue;
        // Only the first 8000 counts, readable or not.
        const auto type = parse_unsigned(record.value(f), std::numeric_limits<std::uint16_t>::max());
        if (!type) break;
        record.record_type = static_cast<std::uint16_t>(*type);
        return record;
    }
    return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
}

}  // namespace gdt::parser
