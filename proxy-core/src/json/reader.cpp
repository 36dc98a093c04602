#include "proxy_core/json/reader.hpp"

#include "json/plain_run.hpp"
#include "proxy_core/util/utf8.hpp"
#include "util/hex.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

namespace proxy_core::json {

using detail::Token;
using detail::TokenKind;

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

bool is_number_byte(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

constexpr std::size_t kMaxDepth = 512;

std::string_view kind_name(TokenKind k) {
    switch (k) {
        case TokenKind::End: return "Ende";
        case TokenKind::Null: return "null";
        case TokenKind::Bool: return "Wahrheitswert";
        case TokenKind::Integer:
        case TokenKind::Unsigned: return "Ganzzahl";
        case TokenKind::Float: return "Zahl mit Bruch oder Exponent";
        case TokenKind::String: return "Text";
        case TokenKind::Key: return "Schlüssel";
        case TokenKind::BeginObject: return "Objekt";
        case TokenKind::EndObject: return "Objektende";
        case TokenKind::BeginArray: return "Array";
        case TokenKind::EndArray: return "Arrayende";
    }
    return "Wert";
}

bool is_value(TokenKind k) {
    return k != TokenKind::End && k != TokenKind::Key && k != TokenKind::EndObject && k != TokenKind::EndArray;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The end of the string token whose opening quote is at `open` (one past its closing quote). The
// text is checked, so the closing quote exists; an escape is two bytes, "\u" and its digits hold
// neither a quote nor a backslash.
std::size_t string_end(std::string_view text, std::size_t open, bool& escaped) {
    // A plain loop: find_first_of runs a memchr over its set for every byte of the text.
    std::size_t i = open + 1;
    for (;;) {
        const char c = text[i];
        if (c == '"') return i + 1;
        if (c == '\\') {
            escaped = true;
            i += 2;
        } else {
            ++i;
        }
    }
}

// The four checked hexadecimal digits of a \u escape.
char32_t hex4(std::string_view s) {
    char32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(util::hex_digit_value(s[i]));
    return v;
}

// The content of a checked string with escapes (between the quotes), unescaped. The checker has
// refused lone surrogates, so a high surrogate escape is always followed by a low one.
void unescape(std::string_view s, std::string& out) {
    out.clear();
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t bs = s.find('\\', i);
        if (bs == std::string_view::npos) {
            out.append(s.substr(i));
            break;
        }
        out.append(s.substr(i, bs - i));
        const char c = s[bs + 1];
        i = bs + 2;
        switch (c) {
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                char32_t cp = hex4(s.substr(i, 4));
                i += 4;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    const char32_t low = hex4(s.substr(i + 2, 4));  // after "\u"
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: out += c; break;  // '"', '\\', '/'
        }
    }
}

// Whether `v` nests deeper than a text may; recursion stops at the bound.
bool too_deep(const nlohmann::json& v, std::size_t depth) {
    if (!v.is_structured()) return false;
    if (depth >= kMaxDepth) return true;
    for (const auto& item : v) {
        if (too_deep(item, depth + 1)) return true;
    }
    return false;
}

bool is_fraction_or_exponent(std::string_view raw) { return raw.find_first_of(".eE") != std::string_view::npos; }

// The SAX handler of the check: keeps nothing but the nesting depth and whether a value was seen,
// and stamps an error with the position at which the lexer stood.
struct Checker {
    LexPosition* pos;
    std::optional<Error> error;
    std::size_t depth = 0;
    std::string_view text;
    bool any = false;

    // Record readers and generic values recurse with the nesting; a bound keeps a hostile text from
    // exhausting the stack. No record of this program comes near it.
    bool enter() {
        any = true;
        if (++depth <= kMaxDepth) return true;
        Error e;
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
        Error e;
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

std::optional<Error> lexer_check(std::string_view text) {
    // nlohmann's lexer silently skips a UTF-8 byte-order mark; only whitespace may precede the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        Error e;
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
        Error e;
        e.kind = ErrorKind::Syntax;
        e.message = "JSON-Syntaxfehler: kein vollständiger Wert";
        std::tie(e.line, e.column) = pos.error_position();
        return e;
    }
    // The lexer also ends the input at a NUL byte, so "{}\0x" would pass: after a complete value
    // (a NUL inside a string is refused by the lexer) such a byte is text after the value.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        Error e;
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

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Passes over the string whose opening quote is at p; false for anything the lexer would refuse
// or that needs a closer look. Unescaped bytes are checked as UTF-8 here, once.
bool quick_string(const char*& p, const char* end) {
    ++p;
    while (p < end) {
        p += plain_run(p, static_cast<std::size_t>(end - p));
        if (p == end) break;
        const auto u = static_cast<unsigned char>(*p);
        if (u == '"') {
            ++p;
            return true;
        }
        if (u < 0x20) return false;
        if (u == '\\') {
            if (end - p < 2) return false;
            switch (p[1]) {
                case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': p += 2; continue;
                case 'u': break;
                default: return false;
            }
            const auto hex_at = [&](const char* at) -> std::optional<char32_t> {
                if (end - at < 6 || at[0] != '\\' || at[1] != 'u') return std::nullopt;
                char32_t v = 0;
                for (int k = 2; k < 6; ++k) {
                    const int d = util::hex_digit_value(at[k]);
                    if (d < 0) return std::nullopt;
                    v = (v << 4) | static_cast<char32_t>(d);
                }
                return v;
            };
            const auto cp = hex_at(p);
            if (!cp || (*cp >= 0xDC00 && *cp <= 0xDFFF)) return false;
            if (*cp >= 0xD800 && *cp <= 0xDBFF) {
                const auto low = hex_at(p + 6);
                if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
                p += 12;
            } else {
                p += 6;
            }
            continue;
        }
        if (u < 0x80) {
            ++p;
            continue;
        }
        const std::size_t n = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
        if (n == 0) return false;
        p += n;
    }
    return false;
}

// Passes over the number at p by the JSON grammar; false for a malformed one and for one whose
// value the lexer might not represent (it reports an overflow; from_chars says "out of range"
// also for some it accepts, which the lexer then decides).
bool quick_number(const char*& p, const char* end) {
    const char* start = p;
    if (p < end && *p == '-') ++p;
    if (p == end) return false;
    if (*p == '0') {
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        while (p < end && is_digit(*p)) ++p;
    } else {
        return false;
    }
    bool plain = true;
    if (p < end && *p == '.') {
        plain = false;
        ++p;
        if (p == end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        plain = false;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        if (p == end || !is_digit(*p)) return false;
        while (p < end && is_digit(*p)) ++p;
    }
    // Up to 18 digits every whole number is an integer of the lexer; beyond, it may be read as a
    // floating-point number, which must be finite.
    if (plain && p - start <= 18) return true;
    double v = 0.0;
    const auto [ptr, ec] = std::from_chars(start, p, v);
    return ec == std::errc() && ptr == p;
}

bool quick_literal(const char*& p, const char* end, std::string_view word) {
    if (static_cast<std::size_t>(end - p) < word.size() || std::string_view(p, word.size()) != word) return false;
    p += word.size();
    return true;
}

}  // namespace

bool quick_check(std::string_view text, std::size_t* top_elements) {
    const char* p = text.data();
    const char* const end = p + text.size();
    // What closes each open container; the depth bound is the lexer check's.
    char closers[kMaxDepth];
    std::size_t depth = 0;
    const auto blanks = [&] {
        while (p < end && is_blank(*p)) ++p;
    };
    enum class Next { Value, Key, AfterValue };
    Next next = Next::Value;
    blanks();
    for (;;) {
        switch (next) {
            case Next::Value:
                if (p == end) return false;
                switch (*p) {
                    case '{':
                    case '[': {
                        if (depth == kMaxDepth) return false;
                        const bool object = *p == '{';
                        closers[depth++] = object ? '}' : ']';
                        ++p;
                        blanks();
                        if (p < end && *p == closers[depth - 1]) {
                            ++p;
                            --depth;
                            next = Next::AfterValue;
                        } else {
                            next = object ? Next::Key : Next::Value;
                        }
                        continue;
                    }
                    case '"':
                        if (!quick_string(p, end)) return false;
                        break;
                    case 't':
                        if (!quick_literal(p, end, "true")) return false;
                        break;
                    case 'f':
                        if (!quick_literal(p, end, "false")) return false;
                        break;
                    case 'n':
                        if (!quick_literal(p, end, "null")) return false;
                        break;
                    default:
                        if (!quick_number(p, end)) return false;
                        break;
                }
                next = Next::AfterValue;
                continue;
            case Next::Key:
                if (p == end || *p != '"' || !quick_string(p, end)) return false;
                blanks();
                if (p == end || *p != ':') return false;
                ++p;
                blanks();
                next = Next::Value;
                continue;
            case Next::AfterValue:
                // One value has just ended at this depth.
                if (top_elements != nullptr && depth == 1 && closers[0] == ']') ++*top_elements;
                blanks();
                if (depth == 0) return p == end;
                if (p == end) return false;
                if (*p == ',') {
                    ++p;
                    blanks();
                    next = closers[depth - 1] == '}' ? Next::Key : Next::Value;
                } else if (*p == closers[depth - 1]) {
                    ++p;
                    --depth;
                } else {
                    return false;
                }
                continue;
        }
    }
}

}  // namespace detail

namespace {

// Checks that `text` is one JSON value as the reader accepts it; the error otherwise. The quick
// pass accepts the common text by itself; everything it does not vouch for goes through
// nlohmann's lexer, which alone decides and words the error.
std::optional<Error> check_text(std::string_view text) {
    if (detail::quick_check(text)) return std::nullopt;
    return detail::lexer_check(text);
}

}  // namespace

std::expected<Reader, Error> Reader::from_text(std::string_view text) {
    auto r = in_place(text);
    if (!r) return r;
    r->owned_ = std::make_unique<const std::string>(text);
    r->text_ = *r->owned_;
    return r;
}

std::expected<Reader, Error> Reader::in_place(std::string_view text) {
    if (auto error = check_text(text)) return std::unexpected(std::move(*error));
    Reader r;
    r.text_ = text;
    r.lex();
    r.last_ = r.position_of(r.cur_);
    return r;
}

std::expected<Reader, Error> Reader::from_value(const nlohmann::json& value) {
    Error e;
    e.kind = ErrorKind::Syntax;
    if (too_deep(value, 0)) {
        e.message = fmt::format("JSON-Wert mit mehr als {} verschachtelten Ebenen", kMaxDepth);
        return std::unexpected(std::move(e));
    }
    Reader r;
    try {
        r.owned_ = std::make_unique<const std::string>(value.dump());
        r.text_ = *r.owned_;
    } catch (const nlohmann::json::exception&) {
        // dump() refuses a string that is not UTF-8; a text could not hold it either.
        e.message = "JSON-Wert mit einem Text, der kein gültiges UTF-8 ist";
        return std::unexpected(std::move(e));
    }
    // The token reader relies on a checked text; a dump is one, except for a discarded value.
    if (auto error = check_text(r.text_)) {
        e.message = "JSON-Wert, der sich nicht als Text schreiben lässt";
        return std::unexpected(std::move(e));
    }
    r.positions_ = false;
    r.lex();
    return r;
}

void Reader::skip_blanks() {
    // Commas and colons carry nothing the readers need: the text is checked, and a string is a key
    // exactly when a colon follows it.
    const std::size_t n = text_.size();
    while (next_ < n) {
        const char c = text_[next_];
        if (c == '\n') {
            ++line_;
            line_start_ = next_ + 1;
        } else if (!is_blank(c) && c != ',' && c != ':') {
            break;
        }
        ++next_;
    }
}

void Reader::lex() {
    skip_blanks();
    Token t;
    t.begin = next_;
    t.line = line_;
    if (next_ >= text_.size()) {
        t.kind = TokenKind::End;
        t.end = next_;
        cur_ = t;
        return;
    }
    const std::string_view text = text_;
    switch (text[next_]) {
        case '{': t.kind = TokenKind::BeginObject; t.end = next_ + 1; break;
        case '}': t.kind = TokenKind::EndObject; t.end = next_ + 1; break;
        case '[': t.kind = TokenKind::BeginArray; t.end = next_ + 1; break;
        case ']': t.kind = TokenKind::EndArray; t.end = next_ + 1; break;
        case 't': t.kind = TokenKind::Bool; t.end = next_ + 4; break;
        case 'f': t.kind = TokenKind::Bool; t.end = next_ + 5; break;
        case 'n': t.kind = TokenKind::Null; t.end = next_ + 4; break;
        case '"': {
            t.end = string_end(text, next_, t.escaped);
            std::size_t after = t.end;
            while (after < text.size() && is_blank(text[after])) ++after;
            t.kind = after < text.size() && text[after] == ':' ? TokenKind::Key : TokenKind::String;
            break;
        }
        default: {
            std::size_t end = next_;
            while (end < text.size() && is_number_byte(text[end])) ++end;
            t.end = end;
            const std::string_view raw = text.substr(next_, end - next_);
            // As nlohmann's lexer decides: a whole number in range of its type is an integer (with a
            // minus sign a signed one, -0 included), anything else a floating-point number.
            t.kind = TokenKind::Float;
            if (!is_fraction_or_exponent(raw)) {
                const char* first = raw.data();
                const char* last = raw.data() + raw.size();
                if (raw.starts_with('-')) {
                    if (auto [ptr, ec] = std::from_chars(first, last, t.integer); ec == std::errc() && ptr == last) {
                        t.kind = TokenKind::Integer;
                    }
                } else if (auto [ptr, ec] = std::from_chars(first, last, t.unsigned_); ec == std::errc() && ptr == last) {
                    t.kind = TokenKind::Unsigned;
                }
            }
            break;
        }
    }
    t.column = t.end - line_start_;
    next_ = t.end;
    cur_ = t;
}

void Reader::advance() {
    last_ = position_of(cur_);
    lex();
}

detail::Position Reader::position_of(const Token& t) const {
    if (!positions_) return {};
    return {t.line, t.column};
}

std::string_view Reader::text_of(const Token& t, std::string& scratch) const {
    const std::string_view inner = text_.substr(t.begin + 1, t.end - t.begin - 2);
    if (!t.escaped) return inner;
    unescape(inner, scratch);
    return scratch;
}

ValueKind Reader::peek() const {
    switch (cur_.kind) {
        case TokenKind::Null: return ValueKind::Null;
        case TokenKind::Bool: return ValueKind::Bool;
        case TokenKind::Integer:
        case TokenKind::Unsigned: return ValueKind::Integer;
        case TokenKind::Float: return ValueKind::Float;
        case TokenKind::String: return ValueKind::String;
        case TokenKind::BeginObject: return ValueKind::Object;
        case TokenKind::BeginArray: return ValueKind::Array;
        case TokenKind::End:
        case TokenKind::Key:
        case TokenKind::EndObject:
        case TokenKind::EndArray: return ValueKind::End;
    }
    return ValueKind::End;
}

Error Reader::error_at(detail::Position at, ErrorKind kind, std::string message) const {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    e.context = context();
    e.line = at.line;
    e.column = at.column;
    return e;
}

Error Reader::error(ErrorKind kind, std::string message) const { return error_at(last_, kind, std::move(message)); }

Error Reader::type_error(std::string_view expected) const {
    // At the end of the text the error stands at its last token.
    const detail::Position where_at = at(TokenKind::End) ? last_ : position_of(cur_);
    return error_at(where_at, ErrorKind::Type, fmt::format("falscher JSON-Typ{}: {} statt {}", where_text(), kind_name(cur_.kind), expected));
}

Status Reader::read_null() {
    if (!at(TokenKind::Null)) return std::unexpected(type_error("null"));
    advance();
    return {};
}

Status Reader::read_bool(bool& out) {
    if (!at(TokenKind::Bool)) return std::unexpected(type_error("Wahrheitswert"));
    out = text_[cur_.begin] == 't';
    advance();
    return {};
}

Status Reader::read_string(std::string& out) {
    if (!at(TokenKind::String)) return std::unexpected(type_error("Text"));
    std::string scratch;
    const std::string_view text = text_of(cur_, scratch);
    if (cur_.escaped) {
        out = std::move(scratch);
    } else {
        out.assign(text);
    }
    advance();
    return {};
}

Status Reader::read_u64(std::uint64_t& out) {
    const detail::Position here = position_of(cur_);
    switch (cur_.kind) {
        case TokenKind::Unsigned:
            out = cur_.unsigned_;
            advance();
            return {};
        case TokenKind::Integer:  // always written with a minus sign, -0 included
            return std::unexpected(error_at(here, ErrorKind::InvalidValue,
                                            fmt::format("negative Zahl{}: erwartet Ganzzahl ohne Vorzeichen", where_text())));
        case TokenKind::Float: {
            const std::string_view raw = text_.substr(cur_.begin, cur_.end - cur_.begin);
            if (is_fraction_or_exponent(raw)) {
                return std::unexpected(error_at(
                    here, ErrorKind::InvalidValue, fmt::format("Zahl mit Bruch oder Exponent{}: erwartet Ganzzahl", where_text())));
            }
            if (raw.starts_with('-')) {
                return std::unexpected(error_at(here, ErrorKind::InvalidValue,
                                                fmt::format("negative Zahl{}: erwartet Ganzzahl ohne Vorzeichen", where_text())));
            }
            return std::unexpected(error_at(here, ErrorKind::InvalidValue,
                                            fmt::format("Zahl außerhalb des Wertebereichs{}", where_text())));
        }
        default: return std::unexpected(type_error("Ganzzahl ohne Vorzeichen"));
    }
}

Status Reader::read_i64(std::int64_t& out) {
    const detail::Position here = position_of(cur_);
    switch (cur_.kind) {
        case TokenKind::Integer:
            out = cur_.integer;
            advance();
            return {};
        case TokenKind::Unsigned:
            if (cur_.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(error_at(here, ErrorKind::InvalidValue,
                                                fmt::format("Zahl außerhalb des Wertebereichs{}", where_text())));
            }
            out = static_cast<std::int64_t>(cur_.unsigned_);
            advance();
            return {};
        case TokenKind::Float: {
            const std::string_view raw = text_.substr(cur_.begin, cur_.end - cur_.begin);
            if (is_fraction_or_exponent(raw)) {
                return std::unexpected(error_at(
                    here, ErrorKind::InvalidValue, fmt::format("Zahl mit Bruch oder Exponent{}: erwartet Ganzzahl", where_text())));
            }
            return std::unexpected(error_at(here, ErrorKind::InvalidValue,
                                            fmt::format("Zahl außerhalb des Wertebereichs{}", where_text())));
        }
        default: return std::unexpected(type_error("Ganzzahl"));
    }
}

std::expected<nlohmann::json, Error> Reader::build_any() {
    if (!is_value(cur_.kind)) return std::unexpected(type_error("Wert"));
    const Token t = cur_;
    advance();
    switch (t.kind) {
        case TokenKind::Null: return nlohmann::json(nullptr);
        case TokenKind::Bool: return nlohmann::json(text_[t.begin] == 't');
        case TokenKind::Integer: return nlohmann::json(t.integer);
        case TokenKind::Unsigned: return nlohmann::json(t.unsigned_);
        case TokenKind::Float: {
            double v = 0.0;
            // The check has parsed the same bytes as a finite number already.
            std::from_chars(text_.data() + t.begin, text_.data() + t.end, v);
            return nlohmann::json(v);
        }
        case TokenKind::String: {
            std::string scratch;
            const std::string_view text = text_of(t, scratch);
            return nlohmann::json(t.escaped ? std::move(scratch) : std::string(text));
        }
        case TokenKind::BeginArray: {
            nlohmann::json arr = nlohmann::json::array();
            while (!at(TokenKind::EndArray) && !at(TokenKind::End)) {
                auto item = build_any();
                if (!item) return item;
                arr.push_back(std::move(*item));
            }
            advance();
            return arr;
        }
        case TokenKind::BeginObject: {
            nlohmann::json obj = nlohmann::json::object();
            while (at(TokenKind::Key)) {
                std::string scratch;
                std::string key(text_of(cur_, scratch));
                advance();
                auto item = build_any();
                if (!item) return item;
                obj[key] = std::move(*item);  // a repeated key keeps its later value
            }
            advance();
            return obj;
        }
        default: break;
    }
    return std::unexpected(type_error("Wert"));
}

Status Reader::read_any(nlohmann::json& out) {
    auto v = build_any();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

Status Reader::skip() {
    if (!is_value(cur_.kind)) return std::unexpected(type_error("Wert"));
    if (cur_.kind != TokenKind::BeginObject && cur_.kind != TokenKind::BeginArray) {
        advance();
        return {};
    }
    // A nested value is passed over byte by byte, decoding and keeping nothing: only brackets
    // outside strings count, and line feeds (which a string cannot hold) move the line.
    const std::string_view text = text_;
    std::size_t depth = 1;
    std::size_t i = cur_.end;
    for (;;) {
        const char c = text[i];
        if (c == '"') {
            bool escaped = false;
            i = string_end(text, i, escaped);
            continue;
        }
        if (c == '\n') {
            ++line_;
            line_start_ = i + 1;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            break;
        }
        ++i;
    }
    // The closing bracket is the last consumed token.
    Token close;
    close.kind = text[i] == '}' ? TokenKind::EndObject : TokenKind::EndArray;
    close.begin = i;
    close.end = i + 1;
    close.line = line_;
    close.column = close.end - line_start_;
    cur_ = close;
    next_ = close.end;
    advance();
    return {};
}

Status Reader::read_object_impl(std::string_view record, const Field* begin, const Field* end,
                                const UnknownKey& unknown) {
    if (!at(TokenKind::BeginObject)) return std::unexpected(type_error(fmt::format("Objekt ({})", record)));
    advance();
    const std::size_t count = static_cast<std::size_t>(end - begin);
    // Which table keys appeared: a word of bits for every table of this program, a vector beyond.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_more(count > 64 ? count : 0, false);
    const auto seen = [&](std::size_t i) { return count > 64 ? static_cast<bool>(seen_more[i]) : ((seen_bits >> i) & 1u) != 0; };
    const auto mark = [&](std::size_t i) {
        if (count > 64) {
            seen_more[i] = true;
        } else {
            seen_bits |= std::uint64_t{1} << i;
        }
    };
    const Context outer = context_;
    std::string scratch;
    while (at(TokenKind::Key)) {
        const detail::Position key_at = position_of(cur_);
        const std::string_view key_text = text_of(cur_, scratch);
        const Field* match = std::find_if(begin, end, [&key_text](const Field& f) { return f.key == key_text; });
        if (match == end) {
            if (unknown) {
                const std::string key(key_text);
                advance();
                if (Status s = unknown(*this, key); !s) return s;
            } else {
                advance();
                if (Status s = skip(); !s) return s;
            }
            continue;
        }
        const std::string_view key = match->key;
        advance();
        const std::size_t index = static_cast<std::size_t>(match - begin);
        if (seen(index)) {
            Error err = error_at(key_at, ErrorKind::DuplicateField,
                                 fmt::format("Feld `{}` doppelt in {}", key, record));
            err.field = key;
            return std::unexpected(std::move(err));
        }
        mark(index);
        context_ = Context{record, key, true};
        Status s = match->read(*this);
        context_ = outer;
        if (!s) return s;
    }
    const detail::Position close = position_of(cur_);
    advance();
    for (std::size_t i = 0; i < count; ++i) {
        if (seen(i)) continue;
        const Field& f = begin[i];
        if (f.presence == Presence::Required) {
            Error err = error_at(close, ErrorKind::MissingField,
                                 fmt::format("Pflichtfeld `{}` fehlt in {}", f.key, record));
            err.field = std::string(f.key);
            return std::unexpected(std::move(err));
        }
        if (f.on_missing) f.on_missing();
    }
    return {};
}

Status Reader::object(std::string_view record, std::initializer_list<Field> fields, const UnknownKey& unknown) {
    return read_object_impl(record, fields.begin(), fields.end(), unknown);
}

Status Reader::object(std::string_view record, const std::vector<Field>& fields, const UnknownKey& unknown) {
    return read_object_impl(record, fields.data(), fields.data() + fields.size(), unknown);
}

Status Reader::array(std::string_view what, const std::function<Status(Reader&)>& element) {
    if (!at(TokenKind::BeginArray)) return std::unexpected(type_error(fmt::format("Array ({})", what)));
    advance();
    while (!at(TokenKind::EndArray) && !at(TokenKind::End)) {
        if (Status s = element(*this); !s) return s;
    }
    advance();
    return {};
}

Status Reader::entries(std::string_view what, const std::function<Status(Reader&, std::string)>& entry) {
    if (!at(TokenKind::BeginObject)) return std::unexpected(type_error(fmt::format("Objekt ({})", what)));
    advance();
    std::string scratch;
    while (at(TokenKind::Key)) {
        std::string key(text_of(cur_, scratch));
        advance();
        if (Status s = entry(*this, std::move(key)); !s) return s;
    }
    advance();
    return {};
}

std::optional<std::uint64_t> array_length(std::string_view text) {
    std::size_t quick = 0;
    if (detail::quick_check(text, &quick)) {
        const auto first = text.find_first_not_of(" \t\r\n");
        if (text[first] != '[') return std::nullopt;
        return quick;
    }
    auto counted = parse_with<std::uint64_t>(text, [](Reader& r, std::uint64_t& n) {
        return r.array("Liste", [&n](Reader& element) {
            ++n;
            return element.skip();
        });
    });
    if (!counted) return std::nullopt;
    return *counted;
}

std::string Reader::context() const {
    if (!context_.set) return {};
    std::string out;
    out.reserve(context_.record.size() + 1 + context_.field.size());
    out.append(context_.record).append(".").append(context_.field);
    return out;
}

std::string Reader::where_text() const {
    if (!context_.set) return {};
    return " bei " + context();
}

namespace detail {
Status integer_out_of_range(Reader& r) {
    std::string where = r.context().empty() ? std::string() : " bei " + r.context();
    return std::unexpected(r.error(ErrorKind::InvalidValue, fmt::format("Zahl außerhalb des Wertebereichs{}", where)));
}
}  // namespace detail

Status read_value(Reader& r, std::string& out) { return r.read_string(out); }
Status read_value(Reader& r, bool& out) { return r.read_bool(out); }
Status read_value(Reader& r, nlohmann::json& out) { return r.read_any(out); }

Status read_value(Reader& r, util::Uuid& out) {
    std::string text;
    if (auto s = r.read_string(text); !s) return s;
    auto id = util::Uuid::parse(text);
    if (!id) {
        std::string where = r.context().empty() ? std::string() : " bei " + r.context();
        return std::unexpected(r.error(ErrorKind::InvalidValue, fmt::format("keine gültige UUID{}", where)));
    }
    out = *id;
    return {};
}

std::string Error::text() const {
    if (!has_position()) return message;
    return fmt::format("{} (Zeile {}, Spalte {})", message, line, column);
}

}  // namespace proxy_core::json
