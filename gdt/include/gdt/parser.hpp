// GDT lines and records.
//
// One GDT line carries one field: three decimal digits of line length (the whole line, CR LF
// included), four decimal digits of field identifier, the content bytes in the record's character
// set, then CR LF. A GDT file is one record: its lines back to back, with no header, trailer or
// byte-order mark. The library does no file input or output: callers hand in bytes and take bytes.
//
// Reading is tolerant, because result files come from many device programs:
// - The declared line length is never compared with the real one.
// - Both number fields accept an optional leading "+" and otherwise digits only.
// - Lines are split at CR LF only; a lone CR or LF is part of the content.
// - Lines with fewer than 7 bytes before their CR LF (an empty line, say) are skipped, and so is any
//   line that `parse_line` refuses, without a report.
// - A last line without CR LF is read when it has at least 9 bytes, and ignored otherwise.
// - A byte-order mark is not special: the first line's length digits then do not read, and the
//   line is dropped like any other malformed line.
// The record type is the value of the first field 8000, wherever it stands; without a readable one
// the record is refused with `MissingField` "8000 (Satzart)".
//
// Writing: a content may have at most 990 bytes, so a written line has at most 999 bytes and its
// length fits the three digits.
//
// This header offers the whole of gdt::parser: the record-level functions built on lines and
// records (write_request, test_results) come with it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gdt/encoding.hpp"
#include "gdt/error.hpp"

namespace gdt::parser {

// The longest content `write_line` takes.
inline constexpr std::size_t kMaxContentBytes = 990;

// One line as read: its field identifier and its raw content bytes (a view into the line).
struct GdtLine {
    std::uint16_t id = 0;
    std::string_view content;

    friend bool operator==(const GdtLine&, const GdtLine&) = default;
};

class GdtRecord;

namespace detail {
class RecordReader;
}  // namespace detail

// One field of a record: its identifier and where its decoded value lies in the record's text.
// A field holds no text and no pointer of its own, so it stays valid when its record is moved or
// copied; read the value through the record it came from (`GdtRecord::value`). Two fields compare
// equal when they name the same identifier and the same place. Eight bytes: most of a record's
// memory is its field list.
class GdtField {
public:
    std::uint16_t id = 0;

    friend bool operator==(const GdtField&, const GdtField&) = default;

private:
    friend class GdtRecord;
    friend class detail::RecordReader;

    // The length of a value of this many bytes or more is the distance to the next value's place.
    static constexpr std::uint16_t kLong = 0xFFFF;

    std::uint16_t length_ = 0;  // of the value in bytes, or kLong
    std::uint32_t offset_ = 0;  // of the value in the record's text
};

namespace detail {

// The storage of a record: elements of a trivially copyable type, written before they count,
// `size()` in use of `capacity()` and `Slack` more always allocated beyond the capacity. Copies hold
// exactly the elements in use; a buffer moved from is empty. Made for GdtRecord only.
template <class T, std::size_t Slack>
class GrowBuffer {
public:
    GrowBuffer() = default;
    GrowBuffer(const GrowBuffer& other);
    GrowBuffer& operator=(const GrowBuffer& other);
    GrowBuffer(GrowBuffer&& other) noexcept;
    GrowBuffer& operator=(GrowBuffer&& other) noexcept;
    ~GrowBuffer();

    T* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    void set_size(std::size_t n) { size_ = n; }
    // Room for `more` elements after those in use, growing by half at least so that appends stay
    // cheap; gives where the next element goes.
    T* reserve_more(std::size_t more);
    // Gives back the room not in use.
    void fit();

private:
    static T* allocate(T* old, std::size_t elements);

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

// Bytes always allocated beyond a record's text: the reader copies and decodes values in whole
// steps of 16 and 32 bytes, which may reach past a value's end (up to 64 bytes past the end of a
// long one, and up to 70 past the start of one of at most 63 bytes, whose line's head and content
// the room made for it counts).
inline constexpr std::size_t kTextSlack = 64;

}  // namespace detail

// A whole record: the value of its first field 8000 and every field in file order (the 8000 line
// included; identifiers may repeat). The record owns one buffer that holds all its values back to
// back, decoded to UTF-8; each field says where its value lies in it, so a record costs one
// allocation for its text and one for its field list however many fields it has. It copies (deeply)
// and compares by value like plain data, and keeps no reference to the bytes it was read from. A
// record moved from has no fields.
//
// Values are read through the record: `value`, `first_value` and `all_values` give views into its
// text, valid while the record lives and is not changed (`add` may move the text). `parse_record`
// sets `record_type` from the fields it read; a record built by hand with `add` keeps whatever type
// it is given. Lookups scan the fields from the start; there is no index.
class GdtRecord {
public:
    std::uint16_t record_type = 0;

    GdtRecord() = default;
    explicit GdtRecord(std::uint16_t type) : record_type(type) {}

    // Appends field `id` with the UTF-8 text `value`.
    void add(std::uint16_t id, std::string_view value);

    // Every field in file order.
    std::span<const GdtField> fields() const { return {fields_.data(), fields_.size()}; }
    // The value of `field`, which must be one of this record's fields (one that lies outside the
    // text ends the program: it can only come from another record).
    std::string_view value(const GdtField& field) const {
        const std::size_t length = field.length_ == GdtField::kLong ? long_length(field) : field.length_;
        if (field.offset_ > text_.size() || length > text_.size() - field.offset_) foreign_field();
        return std::string_view(text_.data() + field.offset_, length);
    }
    // The value of the first field `id`, or none.
    std::optional<std::string_view> first_value(std::uint16_t id) const;
    // The values of all fields `id` in file order; empty when there is none.
    std::vector<std::string_view> all_values(std::uint16_t id) const;

    // Same type and the same fields (identifiers and values) in the same order.
    friend bool operator==(const GdtRecord& a, const GdtRecord& b);

private:
    friend class detail::RecordReader;

    [[noreturn]] static void foreign_field();
    // The length of a value of GdtField::kLong bytes or more: up to the next value, which starts
    // where it ends, or to the end of the text.
    std::size_t long_length(const GdtField& field) const;
    // Inline always: the reader places a field for every line, also from its blocks compiled for
    // other instructions, where the compiler would otherwise keep the call.
    [[gnu::always_inline]] static GdtField place(std::uint16_t id, std::size_t offset, std::size_t length) {
        GdtField f;
        f.id = id;
        f.length_ = length < GdtField::kLong ? static_cast<std::uint16_t>(length) : GdtField::kLong;
        f.offset_ = static_cast<std::uint32_t>(offset);
        return f;
    }

    detail::GrowBuffer<GdtField, 0> fields_;
    // The values back to back.
    detail::GrowBuffer<char, detail::kTextSlack> text_;
};

// The largest input `parse_record` reads: every value's place must fit the 32 bits of a field,
// and a decoded value is at most three times its bytes.
inline constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 30;

// Reads the bytes of one line, with or without its CR LF. Fails with `InvalidLine`: "Zeile zu kurz
// (< 9 Bytes)", "Längenfeld kein UTF-8", "Länge nicht parsierbar: {}", "Feld-ID kein UTF-8",
// "Feld-ID nicht parsierbar: {}" (the placeholders hold the text of the offending digits).
std::expected<GdtLine, GdtError> parse_line(std::string_view line);

// The complete line for field `id` with the content bytes unchanged, CR LF included. Fails with
// `FieldTooLong` for a content over 990 bytes. An identifier above 9999 has no four-digit form and
// fails with `InvalidLine` "Feld-ID nicht vierstellig: {}" rather than shifting the line's layout.
std::expected<std::string, GdtError> write_line(std::uint16_t id, std::string_view content);

// Reads the bytes of a whole file as one record, each content decoded with `charset`. Fails with
// `MissingField` "8000 (Satzart)", and with `InvalidLine` "Datensatz zu groß: {} Bytes" for an
// input above kMaxRecordBytes (1 GiB). The record keeps no reference to `bytes`.
std::expected<GdtRecord, GdtError> parse_record(std::string_view bytes, encoding::GdtCharset charset);

// Whether the bytes end in a line the writer did not finish: the last line has no CR LF and is
// shorter than its own declared length (a line lacking only its CR LF, or only its LF, is whole),
// or the bytes after the last CR LF are one or two digits, cut inside the length itself. A device
// that stopped in the middle of a file leaves it so; the record reading above would take what is
// left of that line as a value. Lines with CR LF whose length digits are wrong, a last line whose
// length digits do not read, and a trailing end-of-file mark are not torn.
bool ends_torn(std::string_view bytes);

// Reads `text` as an unsigned decimal number the way GDT number fields are read: an optional "+"
// and then one or more ASCII digits, nothing else, within `max`. Exposed for the record type and
// for callers that read numeric fields.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace gdt::parser

// The record level of the module, last: test_results.hpp builds on the types above.
#include "gdt/request.hpp"
#include "gdt/test_results.hpp"
