// The one error type of the JSON reader and writer.
//
// Every failure to read a record from JSON text (or from an already parsed value) is a json::JsonError:
// its kind says what went wrong, `field` names the key for a missing or repeated field, `context`
// names the record and field being read (e.g. "Patient.geschlecht"), and `line`/`column` say where
// reading stopped (1-based line; column = bytes read on that line). Errors raised while reading an
// already parsed nlohmann::json value have no position (line and column 0).
//
// text() is the display text (German, like every error of this program), e.g.
//   "Pflichtfeld `geschlecht` fehlt in Patient (Zeile 1, Spalte 84)"
//   "JSON-Syntaxfehler: syntax error while parsing value - ... (Zeile 3, Spalte 7)"
#pragma once

#include <cstddef>
#include <ostream>
#include <string>

namespace proxy_core::json {

enum class ErrorKind {
    Syntax,          // not JSON, ends early, a second value or other text after the value
    Type,            // a value of the wrong JSON type for the record or field
    MissingField,    // a required key is absent (the first missing one in declaration order)
    DuplicateField,  // a declared key given twice in one object
    InvalidValue,    // right type, wrong value: integer sign/range/fraction, unknown enum string, bad UUID
    Unencodable,     // the writer was asked to write something JSON cannot carry faithfully
};

struct JsonError {
    ErrorKind kind = ErrorKind::Syntax;
    std::string message;  // what went wrong, without the position
    std::string field;    // the key, for MissingField and DuplicateField; else empty
    std::string context;  // record and field being read, may be empty
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // The display text: message plus "(Zeile L, Spalte C)" when the position is known.
    std::string text() const;
};

inline std::ostream& operator<<(std::ostream& os, const JsonError& e) { return os << e.text(); }

}  // namespace proxy_core::json
