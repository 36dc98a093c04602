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

// One field of a record: identifier and content decoded to UTF-8 text.
struct GdtField {
    std::uint16_t id = 0;
    std::string value;

    friend bool operator==(const GdtField&, const GdtField&) = default;
};

// A whole record: the value of its first field 8000 and every field in file order (the 8000 line
// included; identifiers may repeat). Plain data that owns all its text: build one field by field,
// copy and compare it freely. `parse_record` sets `record_type` from the fields it read; a record
// built by hand keeps whatever type it is given. Lookups scan the fields from the start; there is
// no index.
struct GdtRecord {
    std::uint16_t record_type = 0;
    std::vector<GdtField> fields;

    // The value of the first field `id`, or none.
    std::optional<std::string> first_value(std::uint16_t id) const;
    // The values of all fields `id` in file order; empty when there is none.
    std::vector<std::string> all_values(std::uint16_t id) const;

    // Same type and the same fields (identifiers and values) in the same order.
    friend bool operator==(const GdtRecord&, const GdtRecord&) = default;
};

// Reads the bytes of one line, with or without its CR LF. Fails with `InvalidLine`: "Zeile zu kurz
// (< 9 Bytes)", "Längenfeld kein UTF-8", "Länge nicht parsierbar: {}", "Feld-ID kein UTF-8",
// "Feld-ID nicht parsierbar: {}" (the placeholders hold the text of the offending digits).
std::expected<GdtLine, GdtError> parse_line(std::string_view line);

// The complete line for field `id` with the content bytes unchanged, CR LF included. Fails with
// `FieldTooLong` for a content over 990 bytes. An identifier above 9999 has no four-digit form and
// fails with `InvalidLine` "Feld-ID nicht vierstellig: {}" rather than shifting the line's layout.
std::expected<std::string, GdtError> write_line(std::uint16_t id, std::string_view content);

// Reads the bytes of a whole file as one record, each content decoded with `charset`. Fails only
// with `MissingField` "8000 (Satzart)". The record keeps no reference to `bytes`.
std::expected<GdtRecord, GdtError> parse_record(std::string_view bytes, encoding::GdtCharset charset);

// Reads `text` as an unsigned decimal number the way GDT number fields are read: an optional "+"
// and then one or more ASCII digits, nothing else, within `max`. Exposed for the record type and
// for callers that read numeric fields.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace gdt::parser

// The record level of the module, last: test_results.hpp builds on the types above.
#include "gdt/request.hpp"
#include "gdt/test_results.hpp"
