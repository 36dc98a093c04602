/*
 * Builds the parser's errors and words them in German for display. Each factory fixes the kind
 * together with either a text or a byte count, and `display` picks the message by kind.
 */
#include "gdt/error.hpp"

namespace gdt::parser {

GdtError GdtError::invalid_line(std::string reason) { return GdtError(Kind::InvalidLine, std::move(reason), 0); }

GdtError GdtError::missing_field(std::string field) { return GdtError(Kind::MissingField, std::move(field), 0); }

GdtError GdtError::field_too_long(std::size_t content_bytes) {
    // The text stays empty, as this kind's message uses only the count.
    return GdtError(Kind::FieldTooLong, std::string(), content_bytes);
}

std::string GdtError::display() const {
    switch (kind_) {
        case Kind::InvalidLine: return fmt::format("Ungültige GDT-Zeile: {}", detail_);
        case Kind::MissingField: return fmt::format("Pflichtfeld fehlt: {}", detail_);
        case Kind::FieldTooLong: return fmt::format("Feldwert zu lang: max. 990 Bytes, gefunden {} Bytes", length_);
    }
    return detail_;
}

}  // namespace gdt::parser
