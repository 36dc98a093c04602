// The one error type of the GDT library. `InvalidLine` says why one line could not be read (the
// record reader drops such lines silently; only `parse_line` reports them); `MissingField` names a
// required field that a record lacks; `FieldTooLong` carries the byte length of a content that does
// not fit a written line. `display()` is the German text shown to the user unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace gdt::parser {

class GdtError {
public:
    // Unscoped inside the class, so that both GdtError::Kind::InvalidLine and GdtError::InvalidLine name a variant.
    // Every kind carries a detail or a length, so a bare kind does not convert to an error.
    enum Kind { InvalidLine, MissingField, FieldTooLong };

    static GdtError invalid_line(std::string reason);
    static GdtError missing_field(std::string field);
    static GdtError field_too_long(std::size_t content_bytes);

    Kind kind() const { return kind_; }
    // The reason of `InvalidLine`, the field of `MissingField`; empty for `FieldTooLong`.
    const std::string& detail() const { return detail_; }
    // The content length of `FieldTooLong`; 0 for the other kinds.
    std::size_t length() const { return length_; }

    // "Ungültige GDT-Zeile: {}", "Pflichtfeld fehlt: {}",
    // "Feldwert zu lang: max. 990 Bytes, gefunden {} Bytes".
    std::string display() const;

    friend bool operator==(const GdtError&, const GdtError&) = default;
    friend bool operator==(const GdtError& e, Kind k) { return e.kind() == k; }

private:
    GdtError(Kind kind, std::string detail, std::size_t length)
        : kind_(kind), detail_(std::move(detail)), length_(length) {}

    Kind kind_;
    std::string detail_;
    std::size_t length_ = 0;
};

}  // namespace gdt::parser

template <>
struct fmt::formatter<gdt::parser::GdtError> : fmt::formatter<std::string_view> {
    template <typename FormatContext>
    auto format(const gdt::parser::GdtError& e, FormatContext& ctx) const {
        return fmt::formatter<std::string_view>::format(e.display(), ctx);
    }
};
