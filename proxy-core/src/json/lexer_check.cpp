// The check of a text by nlohmann's own lexer, which alone decides what the quick pass does not
// vouch for and words the error.
#include "proxy_core/json/reader.hpp"

#include "json/syntax.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <tuple>
#include <utility>

namespace proxy_core::json {

using detail::kMaxDepth;

namespace {

// Where nlohmann's lexer stands: the iterator below advances it for every byte the lexer reads, so
// each SAX event can be stamped with the line and column at which it was recognised.
struct LexPosition {
    std::uint32_t line = 1;
    std::uint32_t column = 0;
    std::uint32_t newline_column = 0;  // column of the last line feed read, on its own line
    std::size_t offset = 0;            // bytes read so far

    // Where a syntax error is reported: the lexer reads one byte past a bad token, so when that byte
    // was a line feed the error belongs to the end of the line before, not to the next one.
    std::pair<std::uint32_t, std::uint32_t> error_position() const {
        if (column == 0 && line > 1) return {line - 1, newline_column};
        return {line, column};
    }
};

struct TrackingIterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = char;
    using difference_type = std::ptrdiff_t;
    using pointer = const char*;
    using reference = const char&;

    const char* p = nullptr;
    LexPosition* pos = nullptr;

    reference operator*() const { return *p; }
    TrackingIterator& operator++() {
        ++pos->offset;
        if (*p == '\n') {
            pos->newline_column = pos->column + 1;
            ++pos->line;
            pos->column = 0;
        } else {
            ++pos->column;
        }
        ++p;
        return *this;
    }
    TrackingIterator operator++(int) {
        TrackingIterator old = *this;
        ++*this;
        return old;
    }
    bool operator==(const TrackingIterator& o) const { return p == o.p; }
};

// nlohmann's messages look like "[json.exception.parse_error.101] parse error at line 1, column 4:
// syntax error while parsing value - invalid literal; last read: 'tru'". The position is ours to
// add, and the "last read" part may quote the text (patient data), so both are cut away.
std::string clean_parse_message(std::string msg) {
    // "[json.exception.out_of_range.406] number overflow parsing '1e400'" quotes the number.
    if (msg.find("number overflow") != std::string::npos) return "Zahl außerhalb des darstellbaren Bereichs";
    if (auto p = msg.find("parse error"); p != std::string::npos) {
        if (auto colon = msg.find(": ", p); colon != std::string::npos) msg.erase(0, colon + 2);
    }
    if (auto lr = msg.find("; last read: '"); lr != std::string::npos) {
        auto exp = msg.rfind("'; expected ");
        if (exp != std::string::npos && exp > lr) {
            msg.erase(lr, exp + 1 - lr);
        } else {
            msg.erase(lr);
        }
    }
    if (msg.starts_with("[json.exception.")) {
        if (auto close = msg.find("] "); close != std::string::npos) msg.erase(0, close + 2);
    }
    return msg;
}

// The SAX handler of the check: keeps nothing but the nesting depth and whether a value was seen,
// and stamps an error with the position at which the lexer stood.
struct Checker {
    LexPosition* pos;
    std::optional<JsonError> error;
    std::size_t depth = 0;
    std::string_view text;
    bool any = false;

    // Record readers and generic values recurse with the nesting; a bound keeps a hostile text from
    // exhausting the stack. No record of this program comes near it.
    bool enter() {
        any = true;
        if (++depth <= kMaxDepth) return true;
        JsonError e;
        e.kind = ErrorKind::Syntax;
        e.message = fmt::format("JSON-Syntaxfehler: mehr als {} verschachtelte Ebenen", kMaxDepth);
        e.line = pos->line;
        e.column = pos->column;
        error = std::move(e);
        return false;
    }
    bool scalar() {
        any = true;
        return true;
    }
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(nlohmann::json::number_integer_t) { return scalar(); }
    bool number_unsigned(nlohmann::json::number_unsigned_t) { return scalar(); }
    bool number_float(nlohmann::json::number_float_t, const nlohmann::json::string_t&) { return scalar(); }
    bool string(nlohmann::json::string_t&) { return scalar(); }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the JSON lexer
    bool start_object(std::size_t) { return enter(); }
    bool key(nlohmann::json::string_t&) { return true; }
    bool end_object() {
        --depth;
        return true;
    }
    bool start_array(std::size_t) { return enter(); }
    bool end_array() {
        --depth;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::json::exception& ex) {
        JsonError e;
        e.kind = ErrorKind::Syntax;
        // The lexer takes a NUL byte outside a string for the end of the input ("unexpected end of
        // input" would mislead); inside a string it is refused as a control character.
        const std::string what = ex.what();
        const bool at_nul = pos->offset > 0 && pos->offset <= text.size() && text[pos->offset - 1] == '\0' &&
                            what.find("invalid string") == std::string::npos;
        e.message = at_nul ? std::string("JSON-Syntaxfehler: Nullbyte außerhalb eines Textes")
                           : "JSON-Syntaxfehler: " + clean_parse_message(what);
        std::tie(e.line, e.column) = pos->error_position();
        error = std::move(e);
        return false;
    }
};

}  // namespace

namespace detail {

std::optional<JsonError> lexer_check(std::string_view text) {
    // nlohmann's lexer silently skips a UTF-8 byte-order mark; only whitespace may precede the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        JsonError e;
        e.kind = ErrorKind::Syntax;
        e.message = "JSON-Syntaxfehler: Byte-Order-Mark vor dem Wert";
        e.line = 1;
        e.column = 1;
        return e;
    }
    LexPosition pos;
    Checker sink{&pos, std::nullopt, 0, text};
    TrackingIterator first{text.data(), &pos};
    TrackingIterator last{text.data() + text.size(), &pos};
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &sink, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& ex) {
        if (!sink.error) {
            Checker fallback{&pos, std::nullopt, 0, text};
            fallback.parse_error(0, {}, ex);
            sink.error = std::move(fallback.error);
        }
    }
    if (sink.error) return sink.error;
    if (!ok || !sink.any) {
        JsonError e;
        e.kind = ErrorKind::Syntax;
        e.message = "JSON-Syntaxfehler: kein vollständiger Wert";
        std::tie(e.line, e.column) = pos.error_position();
        return e;
    }
    // The lexer also ends the input at a NUL byte, so "{}\0x" would pass: after a complete value
    // (a NUL inside a string is refused by the lexer) such a byte is text after the value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        JsonError e;
        e.kind = ErrorKind::Syntax;
        e.message = "JSON-Syntaxfehler: Nullbyte nach dem Wert";
        const std::string_view before = text.substr(0, nul);
        const auto line_start = before.rfind('\n');
        e.line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
        e.column = nul - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
        return e;
    }
    return std::nullopt;
}

}  // namespace detail

}  // namespace proxy_core::json
