#include "gdt/parser.hpp"

#include <algorithm>
#include <array>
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
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include <fmt/format.h>

#include "field_search.hpp"
#include "gdt/fields.hpp"
#include "record_reader.hpp"
#include "utf.hpp"

namespace gdt::parser {
namespace {

constexpr std::size_t kMinLineBytes = 9;    // 3 length digits, 4 identifier digits, CR LF
constexpr std::size_t kContentOffset = 7;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bit i says that byte i of the 64 at `p` is a CR directly followed by an LF. Reads 65 bytes.
// A whole block at a time keeps the search free of a branch per byte or per line. This form, and
// the scalar forms of the steps below, serve machines without SSE2 and the scalar block layer that
// the tests hold against the others.
std::uint64_t crlf_bits_scalar(const char* p) {
    std::uint64_t bits = 0;
    for (int i = 0; i < 64; ++i) {
        if (p[i] == '\r' && p[i + 1] == '\n') bits |= std::uint64_t{1} << i;
    }
    return bits;
}

std::uint64_t crlf_bits(const char* p) {
#if defined(__SSE2__)
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    // A CR at i whose next byte, read from one further on, is an LF. Written out four times, as the
    // compiler does not unroll the loop at this optimisation level.
    const auto pairs = [&](int k) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
        const __m128i both = _mm_and_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(next, lf));
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(both)));
    };
    return pairs(0) | (pairs(1) << 16) | (pairs(2) << 32) | (pairs(3) << 48);
#else
    return crlf_bits_scalar(p);
#endif
}

// The top bits of the eight bytes of `w` as they lie in memory, bit i for byte i.
inline std::uint32_t top_bits8(std::uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) {
        // Each top bit moved to the bottom of its byte, then all eight gathered into the top byte
        // by one multiplication whose partial products never overlap.
        return static_cast<std::uint32_t>((((w >> 7) & 0x0101010101010101ULL) * 0x0102040810204080ULL) >> 56);
    } else {
        std::uint32_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= static_cast<std::uint32_t>((w >> (63 - 8 * i)) & 1) << i;
        return bits;
    }
}

// Copies the 16 bytes at `src` to `out` and gives their top bits, bit i for byte i, without vectors.
[[gnu::always_inline]] inline std::uint32_t copy16_scalar(const char* src, char* out) {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, src, 8);
    std::memcpy(&b, src + 8, 8);
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
    return top_bits8(a) | top_bits8(b) << 8;
}

[[gnu::always_inline]] inline std::uint64_t copy32_scalar(const char* src, char* out) {
    return copy16_scalar(src, out) | static_cast<std::uint64_t>(copy16_scalar(src + 16, out + 16)) << 16;
}

// Copies the 32 bytes at `src` to `out` and gives the top bits of them, bit i for byte i.
[[gnu::always_inline]] inline std::uint64_t copy32(const char* src, char* out) {
#if defined(__SSE2__)
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), v1);
    return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v0))) |
           static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v1))) << 16;
#else
    return copy32_scalar(src, out);
#endif
}

// Copies the ASCII start of the `n` bytes at `src` to `out` and gives its length (`n` when all of
// them are ASCII). Reads stay before `src_end`; writes may reach up to 32 bytes past `out + n`.
// Thirty-two bytes are tested and copied without a loop, so nearly all contents take one step.
// Without SSE2 the bytes go eight at a time, within the content, and `src_end` is not needed.
std::size_t copy_ascii_start(const char* src, std::size_t n, char* out, [[maybe_unused]] const char* src_end) {
#if defined(__SSE2__)
    if (static_cast<std::size_t>(src_end - src) >= n + 32) {
        const std::uint64_t mine = (std::uint64_t{1} << std::min<std::size_t>(n, 32)) - 1;
        const std::uint64_t high = copy32(src, out) & mine;
        if (high != 0) return static_cast<std::size_t>(__builtin_ctzll(high));
        if (n <= 32) return n;
        for (std::size_t i = 32;; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
            if (const auto h = static_cast<unsigned>(_mm_movemask_epi8(v)); h != 0) {
                return std::min(n, i + static_cast<std::size_t>(__builtin_ctz(h)));
            }
            if (i + 16 >= n) return n;
        }
    }
#endif
    const std::size_t ascii = encoding::detail::ascii_prefix_length(std::string_view(src, n));
    if (ascii != 0) std::memcpy(out, src, ascii);
    return ascii;
}

// The UTF-8 lead bytes of two-byte characters (C2-DF) and the following bytes (80-BF) among the
// 32 at `src`, bit i for byte i, shifted up by `shift`.
[[gnu::always_inline]] inline void two_byte_classes_scalar(const char* src, int shift, std::uint64_t& leads,
                                                           std::uint64_t& follows) {
    for (int i = 0; i < 32; ++i) {
        const auto b = static_cast<unsigned char>(src[i]);
        if (b >= 0x80 && b <= 0xBF) follows |= std::uint64_t{1} << (i + shift);
        if (b >= 0xC2 && b <= 0xDF) leads |= std::uint64_t{1} << (i + shift);
    }
}

[[gnu::always_inline]] inline void two_byte_classes(const char* src, int shift, std::uint64_t& leads,
                                                    std::uint64_t& follows) {
#if defined(__SSE2__)
    for (int k = 0; k < 2; ++k) {
        // Signed, the bytes 80-BF are -128..-65 and C2-DF are -62..-33.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 16 * k));
        const __m128i follow = _mm_cmplt_epi8(v, _mm_set1_epi8(-64));
        const __m128i lead =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8(-63)), _mm_cmplt_epi8(v, _mm_set1_epi8(-32)));
        leads |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(lead))) << (16 * k + shift);
        follows |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(follow))) << (16 * k + shift);
    }
#else
    two_byte_classes_scalar(src, shift, leads, follows);
#endif
}

// Whether the bytes beyond ASCII among the first `n` (at most 63) at `src`, whose bits `others`
// gives (bit i for byte i), are all two-byte UTF-8 characters: a lead byte C2-DF, then one byte
// 80-BF. Reads 32 bytes, or 64 for a content of more than 32.
inline bool two_byte_utf8(const char* src, std::size_t n, std::uint64_t others) {
    std::uint64_t leads = 0;
    std::uint64_t follows = 0;
    two_byte_classes(src, 0, leads, follows);
    if (n > 32) two_byte_classes(src + 32, 32, leads, follows);
    leads &= others;
    // Each lead directly followed by a following byte and every other byte one of those; a lead as
    // the last byte asks for a bit that `others` does not have (n < 64 keeps it in the word).
    return (leads << 1) == (others & ~leads) && (follows & (leads << 1)) == (leads << 1);
}

// Whether a content begins with one of the byte-order marks that the WHATWG sets sniff.
bool starts_with_mark(std::string_view content) {
    return content.starts_with("\xEF\xBB\xBF") || content.starts_with("\xFF\xFE") || content.starts_with("\xFE\xFF");
}

// Whether the first seven of the eight bytes at `p` are decimal digits, and then the identifier
// that the last four of them give, all in one word where the byte order allows. It may say no for
// digits followed by certain bytes; the caller then takes the general path, which decides exactly.
[[gnu::always_inline]] inline bool seven_digits(const char* p, std::uint16_t& id) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t x = w ^ 0x3030303030303030ULL;  // a digit becomes 0..9
        // A byte of 10 or more gets its top bit set by the addition, one of 0x80 or more has it.
        if (((x | (x + 0x7676767676767676ULL)) & 0x0080808080808080ULL) != 0) return false;
        // The identifier's digits, its first in the lowest byte: pairs of them side by side, then
        // the two pairs together.
        std::uint64_t t = (x >> 24) & 0xFFFFFFFFULL;
        t = (t * 10 + (t >> 8)) & 0x00FF00FFULL;
        id = static_cast<std::uint16_t>((t * (1 + (100ULL << 16))) >> 16);
        return true;
    } else {
        if (!(is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) && is_digit(p[4]) &&
              is_digit(p[5]) && is_digit(p[6]))) {
            return false;
        }
        id = static_cast<std::uint16_t>((p[3] - '0') * 1000 + (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0'));
        return true;
    }
}

// One number field of a line, read the tolerant way; the two texts are its failure reasons.
std::expected<std::uint64_t, GdtError> read_number_field(std::string_view digits, std::uint64_t max,
                                                         std::string_view not_utf8, std::string_view not_parsable) {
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

bool ends_torn(std::string_view bytes) {
    const std::size_t last_break = bytes.rfind("\r\n");
    const std::string_view last = last_break == std::string_view::npos ? bytes : bytes.substr(last_break + 2);
    if (last.empty()) return false;
    constexpr std::size_t kLengthDigits = 3;
    if (last.size() < kLengthDigits) return std::all_of(last.begin(), last.end(), is_digit);
    const auto declared = parse_unsigned(last.substr(0, kLengthDigits), 999);
    // The declared length counts the CR LF, which a whole last line may lack.
    return declared && last.size() + 2 < *declared;
}

std::expected<GdtLine, GdtError> parse_line(std::string_view line) {
    if (line.size() < kMinLineBytes) return std::unexpected(GdtError::invalid_line("Zeile zu kurz (< 9 Bytes)"));

    std::uint16_t id = 0;
    const char* p = line.data();
    if (!seven_digits(p, id)) {  // seven plain digits, the usual case: the declared length is not used
        const auto length = read_number_field(line.substr(0, 3), std::numeric_limits<std::uint64_t>::max(),
                                              "Längenfeld kein UTF-8", "Länge nicht parsierbar");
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

using detail::kTextSlack;

[[noreturn]] void panic(const char* what) {
    std::fputs(what, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace

namespace detail {

// The storage comes from malloc and realloc, which create the trivially copyable elements as
// they are written and can grow or shrink a block in place (a large one without copying it).
template <class T, std::size_t Slack>
T* GrowBuffer<T, Slack>::allocate(T* old, std::size_t elements) {
    void* p = std::realloc(old, std::max<std::size_t>((elements + Slack) * sizeof(T), 1));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>::GrowBuffer(const GrowBuffer& other) {
    if (other.size_ == 0) return;
    data_ = allocate(nullptr, other.size_);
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
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>& GrowBuffer<T, Slack>::operator=(GrowBuffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
    }
    return *this;
}

template <class T, std::size_t Slack>
GrowBuffer<T, Slack>::~GrowBuffer() {
    std::free(data_);
}

template <class T, std::size_t Slack>
T* GrowBuffer<T, Slack>::reserve_more(std::size_t more) {
    // A buffer asked for room always has storage, even for none: the reader stores into it.
    if (more > capacity_ - size_ || data_ == nullptr) {
        const std::size_t want = std::max(size_ + more, capacity_ + capacity_ / 2);
        data_ = allocate(data_, want);
        capacity_ = want;
    }
    return data_ + size_;
}

template <class T, std::size_t Slack>
void GrowBuffer<T, Slack>::fit() {
    if (capacity_ == size_ || data_ == nullptr) return;
    data_ = allocate(data_, size_);
    capacity_ = size_;
}

static_assert(std::is_trivially_copyable_v<GdtField>);
template class GrowBuffer<GdtField, 0>;
template class GrowBuffer<char, kTextSlack>;

}  // namespace detail

void GdtRecord::add(std::uint16_t id, std::string_view value) {
    if (value.size() > std::numeric_limits<std::uint32_t>::max() - text_.size()) {
        panic("GdtRecord: Werte über 4 GiB passen nicht in einen Datensatz");
    }
    char* out = text_.reserve_more(value.size());
    if (!value.empty()) std::memcpy(out, value.data(), value.size());
    *fields_.reserve_more(1) = place(id, text_.size(), value.size());
    fields_.set_size(fields_.size() + 1);
    text_.set_size(text_.size() + value.size());
}

std::size_t GdtRecord::long_length(const GdtField& field) const {
    if (field.offset_ > text_.size()) foreign_field();
    // Values lie in the text in the order of their fields, so the places only grow: the first one
    // beyond this value's start is where it ends.
    const auto list = fields();
    const auto next = std::upper_bound(list.begin(), list.end(), field.offset_,
                                       [](std::uint32_t offset, const GdtField& f) { return offset < f.offset_; });
    return (next == list.end() ? text_.size() : next->offset_) - field.offset_;
}

void GdtRecord::foreign_field() { panic("GdtRecord: Feld gehört nicht zu diesem Datensatz"); }

std::optional<std::string_view> GdtRecord::first_value(std::uint16_t id) const {
    const auto list = fields();
    const std::size_t i = detail::find_field(list, 0, id);
    if (i == list.size()) return std::nullopt;
    return value(list[i]);
}

std::vector<std::string_view> GdtRecord::all_values(std::uint16_t id) const {
    const auto list = fields();
    std::vector<std::string_view> values;
    for (std::size_t i = detail::find_field(list, 0, id); i < list.size(); i = detail::find_field(list, i + 1, id)) {
        values.push_back(value(list[i]));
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

namespace detail {

RecordReader::RecordReader(std::string_view bytes, encoding::GdtCharset charset, const ContentDecoders& decoders)
    : begin(bytes.data()),
      end(bytes.data() + bytes.size()),
      line_start(bytes.data()),
      charset_(charset),
      forms_(encoding::detail::single_byte_forms(charset)),
      sniffs_(charset == encoding::GdtCharset::Iso8859_15 || charset == encoding::GdtCharset::Windows1252),
      decoders_(decoders) {
    // Sized up front for the usual file, whose lines have sixteen bytes or more and whose values
    // take about half of it: fresh memory costs a page fault for every page written, so a guess
    // near the truth beats a bound that is never reached. Files of shorter lines or longer values
    // make the lists grow on the way (large blocks grow without being copied), and what is not
    // used is given back at the end.
    fields = record_.fields_.reserve_more(bytes.size() / 16 + 16);
    field_cap = record_.fields_.capacity();
    text = record_.text_.reserve_more(bytes.size() / 2 + bytes.size() / 8 + 64);
    text_cap = record_.text_.capacity();
}

void RecordReader::grow(std::size_t more) {
    record_.text_.set_size(used);
    // The rest of the input is likely to decode as what has been read so far: the text grows once
    // to what that foretells (and a sixteenth more) rather than by halves again and again, each of
    // which may copy all of it to fresh memory.
    const auto read = static_cast<std::size_t>(line_start - begin);
    if (read > 0) {
        const auto rest = static_cast<std::size_t>(end - line_start);
        const std::size_t foretold = used / read * rest + used % read * rest / read;
        more = std::max(more, foretold + foretold / 16 + 64);
    }
    text = record_.text_.reserve_more(more) - used;
    text_cap = record_.text_.capacity();
}

void RecordReader::grow_fields(std::size_t more) {
    record_.fields_.set_size(field_count);
    fields = record_.fields_.reserve_more(more) - field_count;
    field_cap = record_.fields_.capacity();
}

void RecordReader::read_line(const char* p, std::size_t before_terminator, bool terminated) {
    std::uint16_t id = 0;
    std::string_view content;
    if (seven_digits(p, id)) {
        // The usual head, read here without the general path's error texts.
        content = std::string_view(p + kContentOffset, before_terminator - kContentOffset);
    } else {
        const auto parsed = parse_line(std::string_view(p, before_terminator + (terminated ? 2 : 0)));
        if (!parsed) return;  // malformed lines never fail a record
        id = parsed->id;
        content = parsed->content;
    }
    room_for_fields(1);
    if (content.size() > text_cap - used) [[unlikely]]
        grow(content.size());
    char* const out = text + used;
    // ASCII reads the same in every set: the ASCII start of a content is copied as it is (all of
    // it, for most), and only what follows is decoded.
    const std::size_t ascii = copy_ascii_start(content.data(), content.size(), out, end);
    if (ascii == content.size()) [[likely]] {
        put_field(id, content.size());
        return;
    }
    const std::size_t need = encoding::detail::decoded_bound(content.size());
    const bool direct = need <= text_cap - used;
    if (!direct) {
        if (need > scratch_size_) {
            scratch_size_ = need;
            scratch_ = std::make_unique_for_overwrite<char[]>(scratch_size_ + kTextSlack);
        }
        std::memcpy(scratch_.get(), content.data(), ascii);
    }
    char* const target = direct ? out : scratch_.get();
    std::size_t length = 0;
    if (ascii == 0 && sniffs_ && starts_with_mark(content)) {
        // A byte-order mark is not ASCII and counts only at a content's start.
        length = encoding::detail::decode_to(charset_, content, target);
    } else {
        const char* const from = content.data() + ascii;
        const char* const to = content.data() + content.size();
        char* const w = forms_ != nullptr ? decoders_.single_byte(from, to, target + ascii, forms_, end)
                                          : decoders_.utf8(from, to, target + ascii, end);
        length = static_cast<std::size_t>(w - target);
    }
    if (!direct) {
        if (length > text_cap - used) grow(length);
        std::memcpy(text + used, target, length);
    }
    put_field(id, length);
}

void RecordReader::other_line(const char* p, std::size_t before, const char* stretch_last) {
    if (before < kContentOffset) return;  // empty or truncated
    const std::size_t n = before - kContentOffset;
    const char* const src = p + kContentOffset;
    std::uint16_t id = 0;
    // A content of up to 63 bytes with bytes beyond ASCII, decoded here where that is plain: in a
    // single-byte set byte by byte, and in UTF-8 when its only other characters have two bytes
    // (umlauts, "µ", "°"), which stay as they are. The block layer leaves more than 32 bytes after
    // a line's end, so that the 32-byte steps, which end at most 32 bytes after the content, stay
    // within the input.
    if (n < 64 && seven_digits(p, id)) {
        if (3 * n > text_cap - used) grow(3 * n);
        char* const out = text + used;
        std::uint64_t high = copy32(src, out);
        if (n > 32) high |= copy32(src + 32, out + 32) << 32;
        const std::uint64_t others = n == 0 ? 0 : (high << (64 - n)) >> (64 - n);
        if (others == 0) {  // the block layer takes these itself; kept for a reading whole for any line
            put_field(id, n);
            room_for_lines_up_to(stretch_last);
            return;
        }
        if (forms_ != nullptr && !(sniffs_ && (others & 1) != 0 && starts_with_mark({src, n}))) {
            // The ASCII start is copied already.
            const auto ascii = static_cast<std::size_t>(__builtin_ctzll(others));
            char* const w = decoders_.single_byte(src + ascii, src + n, out + ascii, forms_, end);
            put_field(id, static_cast<std::size_t>(w - out));
            room_for_lines_up_to(stretch_last);
            return;
        }
        if (forms_ == nullptr && two_byte_utf8(src, n, others)) {
            put_field(id, n);  // copied above as it stands
            room_for_lines_up_to(stretch_last);
            return;
        }
    }
    read_line(p, before, true);
    room_for_lines_up_to(stretch_last);  // decoding may have used some of it
}

std::expected<GdtRecord, GdtError> RecordReader::finish(const char* from) {
    // Every CR LF ends a line, and the next line starts after it. A CR LF cannot begin inside the
    // previous one's LF, so the pairs found over the whole input are exactly the line ends of a
    // scan that looks for the first CR LF of the remaining input again and again.
    for (const char* p = from; end - p >= 2; ++p) {
        if (p[0] != '\r' || p[1] != '\n') continue;
        const auto before = static_cast<std::size_t>(p - line_start);
        if (before >= kContentOffset) read_line(line_start, before, true);  // else empty or truncated
        line_start = p + 2;
    }
    // A last line without CR LF counts from nine bytes on; a shorter fragment is ignored.
    if (const auto rest = static_cast<std::size_t>(end - line_start); rest >= kMinLineBytes) {
        read_line(line_start, rest, false);
    }

    record_.fields_.set_size(field_count);
    record_.text_.set_size(used);
    record_.fields_.fit();
    record_.text_.fit();

    for (const GdtField& f : record_.fields()) {
        if (f.id != field::kRecordType) continue;
        // Only the first 8000 counts, readable or not.
        const auto type = parse_unsigned(record_.value(f), std::numeric_limits<std::uint16_t>::max());
        if (!type) break;
        record_.record_type = static_cast<std::uint16_t>(*type);
        return std::move(record_);
    }
    return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
}

bool wide_blocks_available() {
#if defined(__x86_64__) && defined(__GNUC__)
    // Asked once; the features are read first in case a record is read before static
    // constructors have run. The checks include the system's support for the AVX registers.
    static const bool available = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
               __builtin_cpu_supports("popcnt");
    }();
    return available;
#else
    return false;
#endif
}

std::expected<GdtRecord, GdtError> parse_record_with(std::string_view bytes, encoding::GdtCharset charset,
                                                     BlockPath path) {
    if (bytes.size() > kMaxRecordBytes) {
        return std::unexpected(GdtError::invalid_line(fmt::format("Datensatz zu groß: {} Bytes", bytes.size())));
    }
    if (path == BlockPath::Wide && !wide_blocks_available()) path = BlockPath::Portable;
    switch (path) {
        case BlockPath::Wide: {
            RecordReader reader(bytes, charset, wide_blocks::content_decoders);
            return reader.finish(wide_blocks::read_blocks(reader));
        }
        case BlockPath::Scalar: {
            RecordReader reader(bytes, charset, scalar_blocks::content_decoders);
            return reader.finish(scalar_blocks::read_blocks(reader));
        }
        case BlockPath::Portable: break;
    }
    RecordReader reader(bytes, charset, portable_blocks::content_decoders);
    return reader.finish(portable_blocks::read_blocks(reader));
}

}  // namespace detail

std::expected<GdtRecord, GdtError> parse_record(std::string_view bytes, encoding::GdtCharset charset) {
    return detail::parse_record_with(bytes, charset, detail::BlockPath::Wide);
}

}  // namespace gdt::parser

// The block layer three times: portable, without vectors, and with AVX2 and BMI2 for the machines
// that have them. The wide one is compiled for those instructions here only and runs only where the
// machine has them.
#define GDT_BLOCKS_NAMESPACE portable_blocks
#define GDT_WIDE_BLOCKS 0
#define GDT_SCALAR_BLOCKS 0
#include "record_blocks.inc"
#undef GDT_BLOCKS_NAMESPACE
#undef GDT_WIDE_BLOCKS
#undef GDT_SCALAR_BLOCKS

#define GDT_BLOCKS_NAMESPACE scalar_blocks
#define GDT_WIDE_BLOCKS 0
#define GDT_SCALAR_BLOCKS 1
#include "record_blocks.inc"
#undef GDT_BLOCKS_NAMESPACE
#undef GDT_WIDE_BLOCKS
#undef GDT_SCALAR_BLOCKS

#if defined(__x86_64__) && defined(__GNUC__)
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")
#define GDT_BLOCKS_NAMESPACE wide_blocks
#define GDT_WIDE_BLOCKS 1
#define GDT_SCALAR_BLOCKS 0
#include "record_blocks.inc"
#undef GDT_BLOCKS_NAMESPACE
#undef GDT_WIDE_BLOCKS
#undef GDT_SCALAR_BLOCKS
#pragma GCC pop_options
#else
namespace gdt::parser::detail::wide_blocks {
const char* read_blocks(RecordReader& r) { return portable_blocks::read_blocks(r); }
const ContentDecoders content_decoders = portable_blocks::content_decoders;
}  // namespace gdt::parser::detail::wide_blocks
#endif
