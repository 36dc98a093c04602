#include "gdt/parser.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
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

// Copies the ASCII start of the `n` bytes at `src` to `out` and gives its length (`n` when all
// of them are ASCII). `out` needs room for `n` + 32 bytes; reads stay before `src_end`. The first
// 32 bytes go in one step, as most contents are shorter than that.
std::size_t copy_ascii_prefix(const char* src, std::size_t n, const char* src_end, char* out) {
#if defined(__SSE2__)
    // Reads and writes 32 bytes, then whole sixteens up to `n`.
    if (static_cast<std::size_t>(src_end - src) >= std::max<std::size_t>(32, (n + 15) & ~std::size_t{15})) {
        const auto chunk = [&](std::size_t i) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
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
    const std::size_t ascii = encoding::detail::ascii_prefix_length(std::string_view(src, n));
    std::memcpy(out, src, ascii);
    return ascii;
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

// Flattened: the per-line steps are small and run millions of times on a large file.
[[gnu::flatten]] std::expected<GdtRecord, GdtError> parse_record(std::string_view bytes, encoding::GdtCharset charset) {
    GdtRecord record;
    // Decoded text is mostly shorter than the file (each line loses nine bytes of framing), and
    // most lines are longer than sixteen bytes; both buffers grow should a file prove otherwise.
    record.text_room(bytes.size());
    record.fields_.reserve(bytes.size() / 16 + 1);

    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();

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
        // ASCII reads the same in every set, so an ASCII start is copied and only the rest decoded.
        // A byte-order mark is not ASCII: a content that has one is decoded whole.
        char* out = record.text_room(encoding::detail::decoded_bound(content.size()) + 32);
        std::size_t length = copy_ascii_prefix(content.data(), content.size(), end, out);
        if (length == 0 && !content.empty()) {
            length = encoding::detail::decode_to(charset, content, out);
        } else if (length < content.size()) {
            length += encoding::detail::decode_rest_to(charset, content.substr(length), out + length);
        }
        record.push_field(id, length);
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

    for (const GdtField& f : record.fields_) {
        if (f.id != field::kRecordType) continue;
        // Only the first 8000 counts, readable or not.
        const auto type = parse_unsigned(f.value, std::numeric_limits<std::uint16_t>::max());
        if (!type) break;
        record.record_type_ = static_cast<std::uint16_t>(*type);
        return record;
    }
    return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
}

GdtRecord::GdtRecord(const GdtRecord& other) { copy_from(other); }

GdtRecord& GdtRecord::operator=(const GdtRecord& other) {
    if (this != &other) copy_from(other);
    return *this;
}

GdtRecord::GdtRecord(GdtRecord&& other) noexcept
    : record_type_(other.record_type_),
      fields_(std::move(other.fields_)),
      text_(std::move(other.text_)),
      text_size_(std::exchange(other.text_size_, 0)),
      text_capacity_(std::exchange(other.text_capacity_, 0)) {
    other.fields_.clear();
}

GdtRecord& GdtRecord::operator=(GdtRecord&& other) noexcept {
    if (this != &other) {
        record_type_ = other.record_type_;
        fields_ = std::move(other.fields_);
        text_ = std::move(other.text_);
        text_size_ = std::exchange(other.text_size_, 0);
        text_capacity_ = std::exchange(other.text_capacity_, 0);
        other.fields_.clear();
    }
    return *this;
}

void GdtRecord::copy_from(const GdtRecord& other) {
    record_type_ = other.record_type_;
    text_.reset();
    text_size_ = 0;
    text_capacity_ = 0;
    fields_.clear();
    char* base = text_room(other.text_size_);
    if (other.text_size_ > 0) std::memcpy(base, other.text_.get(), other.text_size_);
    text_size_ = other.text_size_;
    fields_.reserve(other.fields_.size());
    for (const GdtField& f : other.fields_) {
        fields_.push_back(GdtField{f.id, std::string_view(base + (f.value.data() - other.text_.get()), f.value.size())});
    }
}

char* GdtRecord::grow_text(std::size_t n) {
    const std::size_t capacity = std::max({text_capacity_ * 2, text_size_ + n, std::size_t{64}});
    auto text = std::make_unique_for_overwrite<char[]>(capacity);
    if (text_size_ > 0) std::memcpy(text.get(), text_.get(), text_size_);
    for (GdtField& f : fields_) {
        f.value = std::string_view(text.get() + (f.value.data() - text_.get()), f.value.size());
    }
    text_ = std::move(text);
    text_capacity_ = capacity;
    return text_.get() + text_size_;
}

void GdtRecord::add_field(std::uint16_t id, std::string_view value) {
    char* out = text_room(value.size());
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    push_field(id, value.size());
}

std::optional<std::string> GdtRecord::first_value(std::uint16_t id) const {
    for (const GdtField& f : fields_) {
        if (f.id == id) return std::string(f.value);
    }
    return std::nullopt;
}

std::vector<std::string> GdtRecord::all_values(std::uint16_t id) const {
    std::vector<std::string> values;
    for (const GdtField& f : fields_) {
        if (f.id == id) values.emplace_back(f.value);
    }
    return values;
}

bool operator==(const GdtRecord& a, const GdtRecord& b) {
    return a.record_type_ == b.record_type_ && std::ranges::equal(a.fields_, b.fields_);
}

}  // namespace gdt::parser
