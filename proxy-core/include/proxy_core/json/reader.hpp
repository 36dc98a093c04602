// The strict JSON reader every record of this program is read with.
//
// - `Reader::from_text` checks the whole text once (a quick pass, nlohmann's SAX parser for what it
//   does not vouch for) and keeps a copy; `Reader::in_place` reads it where it lies. Syntax errors:
//   not JSON, ends early, invalid UTF-8 in a string, a byte-order mark, a NUL byte, anything but
//   space, tab, CR or LF after the one value, nesting deeper than 512. Values are then decoded only
//   when read; skipped ones are not stored. `Reader::from_value` reads a parsed nlohmann::json the
//   same way (errors without positions; a string that is not UTF-8 is a Syntax error).
// - `Status read_value(Reader&, T&)` reads a T: std::string, bool, every integer type (exact range,
//   no fraction or exponent: 30.0, 1e2 and -0 are refused for unsigned), nlohmann::json (any value;
//   a repeated key keeps the later value), std::optional (null is none), std::vector (one bad element
//   fails it all), std::map<std::string, T> and util::Uuid (its four text forms). A record adds its own overload in its namespace, normally one Reader::object call:
//
//       json::Status read_value(json::Reader& r, AppSettings& s) {
//           return r.object("AppSettings", {
//               json::req("karenz_stunden", s.karenz_stunden),        // required
//               json::dflt("ergebnis_tage", s.ergebnis_tage, 30u),    // default when missing
//               json::opt("channel", s.channel),                      // std::optional<T>: absent/null
//           });
//       }
//
// - `Reader::object`: keys in any order, compared byte for byte; an unknown key is skipped (or given
//   to the UnknownKey handler); a table key twice is DuplicateField; the first missing required key,
//   in table order, is MissingField. null fits only std::optional and nlohmann::json; a default
//   applies to a missing key, never to null. Tagged unions: read into optionals, then decide; a field
//   with a rule of its own uses json::field(key, presence, reader).
// - `json::parse<T>(text)`, `parse_with<T>(text, fn)` and `from_value<T>(value)` read a whole value.
// - Errors (error.hpp) carry kind, record and field, the key, line and column; they never quote the
//   text's strings (patient data), except enum readers naming an unknown wire string.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proxy_core/json/error.hpp"
#include "proxy_core/util/uuid.hpp"

namespace proxy_core::json {

using Status = std::expected<void, JsonError>;

// The JSON type of the next value.
enum class ValueKind { Null, Bool, Integer, Float, String, Object, Array, End };

class Reader;

enum class Presence {
    Required,  // missing key: MissingField error
    Optional,  // missing key: the field's on-missing action (none for opt()), no error
    Defaulted,  // missing key: the default is assigned
};

// One row of a record's field table. `read` is called with the reader positioned on the value.
struct Field {
    std::string_view key;
    Presence presence = Presence::Required;
    std::function<Status(Reader&)> read;
    std::function<void()> on_missing;  // optional; run when the key did not appear
};

// Called for a key that the table does not declare, with the reader positioned on its value. It must
// consume exactly that value (read it or r.skip()).
using UnknownKey = std::function<Status(Reader&, const std::string& key)>;

namespace detail {
enum class TokenKind : std::uint8_t {
    End,
    Null,
    Bool,
    Integer,
    Unsigned,
    Float,
    String,
    Key,
    BeginObject,
    EndObject,
    BeginArray,
    EndArray,
};
// One token of the checked text: where its bytes lie and the position of its last byte.
struct Token {
    TokenKind kind = TokenKind::End;
    bool escaped = false;  // String, Key: holds a backslash escape
    std::size_t begin = 0;  // first byte (the opening quote of a string)
    std::size_t end = 0;  // one past the last byte
    std::size_t line = 0;  // line of the token (1-based)
    std::size_t column = 0;  // column of its last byte (1-based, in bytes)
    std::int64_t integer = 0;  // Integer: always from text with a minus sign (also -0)
    std::uint64_t unsigned_ = 0;  // Unsigned
};
struct Position {
    std::size_t line = 0;
    std::size_t column = 0;
};
// The two passes of the text check, apart for the tests that hold them to one verdict. The quick
// pass vouches for a text (true) only when the lexer check accepts it too; a text it does not
// vouch for goes to the lexer check, which alone words the error.
// With `top_elements`, the quick pass also counts the elements of a top-level array there.
bool quick_check(std::string_view text, std::size_t* top_elements = nullptr);
std::optional<JsonError> lexer_check(std::string_view text);
}  // namespace detail

class Reader {
public:
    // Parses the whole text. The Reader does not refer to `text` afterwards.
    static std::expected<Reader, JsonError> from_text(std::string_view text);
    // The same, but the Reader reads `text` where it lies, without a copy: `text` must outlive it
    // (parse_with reads a whole text within one call).
    static std::expected<Reader, JsonError> in_place(std::string_view text);
    // Reads from a value that is already parsed; errors carry no position. Fails only for a value
    // nested deeper than a text may be.
    static std::expected<Reader, JsonError> from_value(const nlohmann::json& value);

    ValueKind peek() const;
    bool at_null() const { return peek() == ValueKind::Null; }

    Status read_null();
    Status read_bool(bool& out);
    Status read_string(std::string& out);
    Status read_u64(std::uint64_t& out);
    Status read_i64(std::int64_t& out);
    Status read_any(nlohmann::json& out);  // any value
    Status skip();  // consumes one whole value

    // Reads one object by its field table; `record` names it in errors.
    Status object(std::string_view record, std::initializer_list<Field> fields, const UnknownKey& unknown = {});
    Status object(std::string_view record, const std::vector<Field>& fields, const UnknownKey& unknown = {});
    // Reads one array, calling `element` once per element (the reader positioned on it).
    Status array(std::string_view what, const std::function<Status(Reader&)>& element);
    // Reads one object with arbitrary keys, calling `entry` per key with the reader on its value.
    Status entries(std::string_view what, const std::function<Status(Reader&, std::string key)>& entry);

    // An error at the current position and context, for record-level checks (e.g. an unknown enum
    // string just read): return std::unexpected(r.error(ErrorKind::InvalidValue, "...")).
    JsonError error(ErrorKind kind, std::string message) const;
    // The record and field being read ("Patient.nummer"), for messages; empty outside a field.
    std::string context() const;
    // True once the one top-level value has been consumed.
    bool finished() const { return at(detail::TokenKind::End); }

private:
    Reader() = default;
    bool at(detail::TokenKind kind) const { return cur_.kind == kind; }
    // Consumes the current token and reads the next one.
    void advance();
    void lex();
    void skip_blanks();
    // The text of a String or Key token, unescaped; `scratch` holds it when it had escapes.
    std::string_view text_of(const detail::Token& t, std::string& scratch) const;
    detail::Position position_of(const detail::Token& t) const;
    JsonError type_error(std::string_view expected) const;
    JsonError error_at(detail::Position at, ErrorKind kind, std::string message) const;
    JsonError integer_error(bool unsigned_wanted) const;
    Status read_object_impl(std::string_view record, const Field* begin, const Field* end, const UnknownKey& unknown);
    std::expected<nlohmann::json, JsonError> build_any();

    std::unique_ptr<const std::string> owned_;  // the copy of the text, unless read in place
    std::string_view text_;  // the checked text (on the heap: a move keeps it)
    std::size_t next_ = 0;  // first byte after the current token
    std::size_t line_ = 1;  // line at next_
    std::size_t line_start_ = 0;  // offset of the first byte of that line
    detail::Token cur_;  // the next token to consume; End after the last one
    detail::Position last_;  // the last consumed token (before any, the first one)
    bool positions_ = true;  // false for a Reader made from a parsed value
    // The field being read, kept as views of the table and record name that are read just then: a
    // text is made of them only for an error.
    struct Context {
        std::string_view record;
        std::string_view field;
        bool set = false;
    };
    // " bei <context>", or nothing outside a field.
    std::string where_text() const;
    Context context_;
};

// ---- read_value overloads for the basic types ----
Status read_value(Reader& r, std::string& out);
Status read_value(Reader& r, bool& out);
Status read_value(Reader& r, nlohmann::json& out);
Status read_value(Reader& r, util::Uuid& out);

template <std::integral T>
    requires(!std::same_as<T, bool>)
Status read_value(Reader& r, T& out);
template <class T>
Status read_value(Reader& r, std::optional<T>& out);
template <class T>
Status read_value(Reader& r, std::vector<T>& out);
template <class T>
Status read_value(Reader& r, std::map<std::string, T>& out);

// ---- field table helpers ----

// A required key read with read_value into `target`.
template <class T>
Field req(std::string_view key, T& target) {
    return Field{key, Presence::Required, [&target](Reader& r) { return read_value(r, target); }, {}};
}
// An optional key: absent or null gives none.
template <class T>
Field opt(std::string_view key, std::optional<T>& target) {
    return Field{key, Presence::Optional, [&target](Reader& r) { return read_value(r, target); },
                 [&target] { target.reset(); }};
}
// A key that takes `fallback` when it is missing (null is still an error unless T accepts it).
template <class T, class D>
Field dflt(std::string_view key, T& target, D fallback) {
    return Field{key, Presence::Defaulted, [&target](Reader& r) { return read_value(r, target); },
                 [&target, fallback = std::move(fallback)] { target = fallback; }};
}
// A key with a reader of its own.
inline Field field(std::string_view key, Presence presence, std::function<Status(Reader&)> read,
                   std::function<void()> on_missing = {}) {
    return Field{key, presence, std::move(read), std::move(on_missing)};
}

// ---- template definitions ----

namespace detail {
Status integer_out_of_range(Reader& r);
}

template <std::integral T>
    requires(!std::same_as<T, bool>)
Status read_value(Reader& r, T& out) {
    if constexpr (std::is_unsigned_v<T>) {
        std::uint64_t v = 0;
        if (auto s = r.read_u64(v); !s) return s;
        if (!std::in_range<T>(v)) return detail::integer_out_of_range(r);
        out = static_cast<T>(v);
    } else {
        std::int64_t v = 0;
        if (auto s = r.read_i64(v); !s) return s;
        if (!std::in_range<T>(v)) return detail::integer_out_of_range(r);
        out = static_cast<T>(v);
    }
    return {};
}

template <class T>
Status read_value(Reader& r, std::optional<T>& out) {
    if (r.at_null()) {
        out.reset();
        return r.read_null();
    }
    T value{};
    if (auto s = read_value(r, value); !s) return s;
    out = std::move(value);
    return {};
}

template <class T>
Status read_value(Reader& r, std::vector<T>& out) {
    std::vector<T> items;
    auto s = r.array("Liste", [&items](Reader& rr) -> Status {
        T value{};
        if (auto e = read_value(rr, value); !e) return e;
        items.push_back(std::move(value));
        return {};
    });
    if (!s) return s;
    out = std::move(items);
    return {};
}

template <class T>
Status read_value(Reader& r, std::map<std::string, T>& out) {
    std::map<std::string, T> items;
    auto s = r.entries("Objekt", [&items](Reader& rr, std::string key) -> Status {
        T value{};
        if (auto e = read_value(rr, value); !e) return e;
        items.insert_or_assign(std::move(key), std::move(value));
        return {};
    });
    if (!s) return s;
    out = std::move(items);
    return {};
}

// ---- whole texts and parsed values ----

template <class T, class F>
std::expected<T, JsonError> parse_with(std::string_view text, F&& read) {
    auto reader = Reader::in_place(text);
    if (!reader) return std::unexpected(std::move(reader.error()));
    T value{};
    if (Status s = std::forward<F>(read)(*reader, value); !s) return std::unexpected(std::move(s.error()));
    return value;
}

template <class T>
std::expected<T, JsonError> parse(std::string_view text) {
    return parse_with<T>(text, [](Reader& r, T& v) { return read_value(r, v); });
}

template <class T, class F>
std::expected<T, JsonError> from_value_with(const nlohmann::json& value, F&& read) {
    auto reader = Reader::from_value(value);
    if (!reader) return std::unexpected(std::move(reader.error()));
    T out{};
    if (Status s = std::forward<F>(read)(*reader, out); !s) return std::unexpected(std::move(s.error()));
    return out;
}

// The number of elements when `text` is one JSON array as Reader::from_text accepts it; none for
// any other text. Counting passes over the elements without reading them.
std::optional<std::uint64_t> array_length(std::string_view text);

template <class T>
std::expected<T, JsonError> from_value(const nlohmann::json& value) {
    return from_value_with<T>(value, [](Reader& r, T& v) { return read_value(r, v); });
}

}  // namespace proxy_core::json
