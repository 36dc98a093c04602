/*
 * Reads JSON as a forward stream of tokens, with typed reads, table-driven objects and German
 * error messages that carry a position. A text is checked in full before its first token is cut,
 * and the token code relies on that check for its syntax and its bounds. One token of lookahead
 * stands in cur_: a read inspects it, advance() keeps its position in last_, and lex() fetches the
 * next one from next_. Object, array and entry reads pass the same reader to callbacks, which must
 * consume the value they are called for.
 */
#include "proxy_core/json/reader.hpp"

#include "json/syntax.hpp"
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

using detail::is_blank;
using detail::kMaxDepth;
using detail::Token;
using detail::TokenKind;

namespace {

// Loose on purpose of length only: the check has settled the grammar, and a number is followed by
// a blank, a comma, a closing bracket or the end, so a run of these bytes is exactly one number.
bool is_number_byte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The words for a token in error messages. Integer and Unsigned share one, since the split between
// them is only about how the number is stored.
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

// A bracket or a literal: its kind and length follow from its first byte, as the text is checked.
struct FixedToken {
    TokenKind kind;
    std::size_t length;
};

std::optional<FixedToken> fixed_token(char c) {
    switch (c) {
        case '{': return FixedToken{TokenKind::BeginObject, 1};
        case '}': return FixedToken{TokenKind::EndObject, 1};
        case '[': return FixedToken{TokenKind::BeginArray, 1};
        case ']': return FixedToken{TokenKind::EndArray, 1};
        case 't': return FixedToken{TokenKind::Bool, 4};  // true
        case 'f': return FixedToken{TokenKind::Bool, 5};  // false
        case 'n': return FixedToken{TokenKind::Null, 4};  // null
        default: return std::nullopt;
    }
}

// True for tokens that can start a value; the two opening brackets count, as they stand for the
// whole object or array.
bool is_value(TokenKind k) {
    return k != TokenKind::End && k != TokenKind::Key && k != TokenKind::EndObject && k != TokenKind::EndArray;
}

// The end of the string token whose opening quote is at `open` (one past its closing quote). The
// text is checked, so the closing quote exists; an escape is two bytes, "\u" and its digits hold
// neither a quote nor a backslash.
std::size_t string_end(std::string_view text, std::size_t open, bool& escaped) {
    // A plain loop: find_first_of runs a memchr over its set for every byte of the text.
    std::size_t i = open + 1;
    // No bounds test is needed as long as the text is checked. In "a\"b" with the opening quote at
    // 0, the backslash at 2 jumps to 4, and the quote at 5 ends the token, giving 6.
    for (;;) {
        const char c = text[i];
        if (c == '"') return i + 1;
        if (c == '\\') {
            // Set but never cleared here, so the caller has to pass in false.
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
    // hex_digit_value reports a non-digit as a negative number, which the cast would turn into a
    // huge value; only digits that passed the check may come here.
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
        // The byte after a backslash exists, because the check refuses a string that ends within
        // an escape.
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
                    // At this point i stands on the backslash of the second escape, so its digits
                    // begin two bytes further on and the whole escape takes six.
                    const char32_t low = hex4(s.substr(i + 2, 4));  // after "\u"
                    i += 6;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                util::append_utf8(out, cp);
                break;
            }
            default: out += c; break;  // '"', '\\', '/'
        }
    }
}

// Whether `v` nests deeper than a text may; recursion stops at the bound.
bool too_deep(const nlohmann::json& v, std::size_t depth) {
    if (!v.is_structured()) return false;
    // The depth counts the containers around v, so kMaxDepth nested levels pass and one more is
    // refused, the same bound as in the quick pass. A scalar is accepted at any depth.
    if (depth >= kMaxDepth) return true;
    for (const auto& item : v) {
        if (too_deep(item, depth + 1)) return true;
    }
    return false;
}

// Goes by the spelling, not the value: 1e5 and 2.0 count as non-integers although both are whole.
bool is_fraction_or_exponent(std::string_view raw) { return raw.find_first_of(".eE") != std::string_view::npos; }

}  // namespace

namespace {

// Checks that `text` is one JSON value as the reader accepts it; the error otherwise. The quick
// pass accepts the common text by itself; everything it does not vouch for goes through
// nlohmann's lexer, which alone decides and words the error.
std::optional<JsonError> check_text(std::string_view text) {
    if (detail::quick_check(text)) return std::nullopt;
    return detail::lexer_check(text);
}

}  // namespace

// Like in_place, but the reader keeps its own copy, so the caller's text may go away afterwards.
std::expected<Reader, JsonError> Reader::from_text(std::string_view text) {
    auto r = in_place(text);
    if (!r) return r;
    r->owned_ = std::make_unique<const std::string>(text);
    // Tokens hold offsets, not pointers, so the one already read stays valid when the view
    // switches to the copy. The copy sits behind a pointer because moving the reader must not move
    // the characters, as it could with a short string held directly.
    r->text_ = *r->owned_;
    return r;
}

// Keeps only a view: the caller's bytes must outlive the reader and stay unchanged, or the result
// of the check no longer holds for them.
std::expected<Reader, JsonError> Reader::in_place(std::string_view text) {
    if (auto error = check_text(text)) return std::unexpected(std::move(*error));
    Reader r;
    r.text_ = text;
    r.lex();
    // Nothing has been consumed yet, so an error raised before the first read points at the first
    // token.
    r.last_ = r.position_of(r.cur_);
    return r;
}

// Runs an existing value through the same token reads by writing it out as text first. Its errors
// carry no line or column, since the caller never saw that text.
std::expected<Reader, JsonError> Reader::from_value(const nlohmann::json& value) {
    JsonError e;
    e.kind = ErrorKind::Syntax;
    // Has to come before dump(), which recurses with the nesting itself.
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
    // Positions within the dump would mean nothing to the caller; from here on position_of returns
    // an empty one.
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
            // Columns are counted from here, so the byte after the line feed is column 1.
            line_start_ = next_ + 1;
        } else if (!is_blank(c) && c != ',' && c != ':') {
            break;
        }
        ++next_;
    }
}

// Cuts the next token from next_ into cur_. Blanks are skipped before a token and not after it, so
// line_ and line_start_ match the end of cur_ until the next call; skip() builds on that.
void Reader::lex() {
    skip_blanks();
    Token t;
    t.begin = next_;
    t.line = line_;
    if (next_ >= text_.size()) {
        // The End token gets no column, which is why type_error falls back to last_ there. Calling
        // lex() again at the end just yields End once more.
        t.kind = TokenKind::End;
        t.end = next_;
        cur_ = t;
        return;
    }
    const std::string_view text = text_;
    if (const auto fixed = fixed_token(text[next_])) {
        t.kind = fixed->kind;
        t.end = next_ + fixed->length;
    } else if (text[next_] == '"') {
        t.end = string_end(text, next_, t.escaped);
        // Looks past blanks for the colon without moving next_; the line feeds among them are
        // counted when skip_blanks passes over the same bytes in the next call.
        std::size_t after = t.end;
        while (after < text.size() && is_blank(text[after])) ++after;
        t.kind = after < text.size() && text[after] == ':' ? TokenKind::Key : TokenKind::String;
    } else {
        std::size_t end = next_;
        while (end < text.size() && is_number_byte(text[end])) ++end;
        t.end = end;
        const std::string_view raw = text.substr(next_, end - next_);
        // As nlohmann's lexer decides: a whole number in range of its type is an integer (with a
        // minus sign a signed one, -0 included), anything else a floating-point number.
        t.kind = TokenKind::Float;
        // A whole number too large for its type fails from_chars and stays a Float:
        // 18446744073709551615 is Unsigned, 18446744073709551616 is not. The integer reads
        // therefore look at the spelling again to name the reason.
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
    }
    // The column of the token's last byte, counted from 1, as the lexer check also reports it. In
    // {"a": 1} the number ends at offset 7 and gets column 7. A token holds no line feed, so the
    // line taken at its start still fits.
    t.column = t.end - line_start_;
    next_ = t.end;
    cur_ = t;
}

// The position has to be saved first, because lex() overwrites cur_.
void Reader::advance() {
    last_ = position_of(cur_);
    lex();
}

detail::Position Reader::position_of(const Token& t) const {
    if (!positions_) return {};
    return {t.line, t.column};
}

// The returned view points into the text or, for a string with escapes, into scratch. It is valid
// only until scratch is reused or destroyed.
std::string_view Reader::text_of(const Token& t, std::string& scratch) const {
    // Drops both quotes: a token from 0 to 4 such as "ab" has 4 - 0 - 2 = 2 bytes inside.
    const std::string_view inner = text_.substr(t.begin + 1, t.end - t.begin - 2);
    if (!t.escaped) return inner;
    unescape(inner, scratch);
    return scratch;
}

// Looks without consuming. A key or a closing bracket gives End just as the end of the text does,
// because no value starts there.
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

// Takes the context at the time of the call, so an error raised inside a nested field names that
// inner field even after the outer context has been restored.
JsonError Reader::error_at(detail::Position at, ErrorKind kind, std::string message) const {
    JsonError e;
    e.kind = kind;
    e.message = std::move(message);
    e.context = context();
    e.line = at.line;
    e.column = at.column;
    return e;
}

// Points at the last consumed token. It suits a caller that has read a value and then finds its
// content unacceptable.
JsonError Reader::error(ErrorKind kind, std::string message) const { return error_at(last_, kind, std::move(message)); }

// Describes the token that has not been consumed yet; the reads return this error without moving
// on.
JsonError Reader::type_error(std::string_view expected) const {
    // At the end of the text the error stands at its last token.
    const detail::Position where_at = at(TokenKind::End) ? last_ : position_of(cur_);
    return error_at(where_at, ErrorKind::Type,
                    fmt::format("falscher JSON-Typ{}: {} statt {}", where_text(), kind_name(cur_.kind), expected));
}

Status Reader::read_null() {
    if (!at(TokenKind::Null)) return std::unexpected(type_error("null"));
    advance();
    return {};
}

Status Reader::read_bool(bool& out) {
    if (!at(TokenKind::Bool)) return std::unexpected(type_error("Wahrheitswert"));
    // The check admits only true and false here, so the first letter decides.
    out = text_[cur_.begin] == 't';
    advance();
    return {};
}

Status Reader::read_string(std::string& out) {
    if (!at(TokenKind::String)) return std::unexpected(type_error("Text"));
    std::string scratch;
    const std::string_view text = text_of(cur_, scratch);
    // With escapes the text already lies in scratch and can be moved out; otherwise it is copied
    // from the input straight into out, reusing its memory.
    if (cur_.escaped) {
        out = std::move(scratch);
    } else {
        out.assign(text);
    }
    advance();
    return {};
}

// A number the integer reads refuse: a fraction or exponent, a minus sign where no sign may stand,
// or a value outside the type's range.
JsonError Reader::integer_error(bool unsigned_wanted) const {
    const detail::Position here = position_of(cur_);
    const std::string_view raw = text_.substr(cur_.begin, cur_.end - cur_.begin);
    // The order matters: -1.5 read as unsigned is reported for its fraction, -3 for its sign. What
    // is left, such as 99999999999999999999, is out of range.
    if (is_fraction_or_exponent(raw)) {
        return error_at(here, ErrorKind::InvalidValue,
                        fmt::format("Zahl mit Bruch oder Exponent{}: erwartet Ganzzahl", where_text()));
    }
    if (unsigned_wanted && raw.starts_with('-')) {
        return error_at(here, ErrorKind::InvalidValue,
                        fmt::format("negative Zahl{}: erwartet Ganzzahl ohne Vorzeichen", where_text()));
    }
    return error_at(here, ErrorKind::InvalidValue, fmt::format("Zahl außerhalb des Wertebereichs{}", where_text()));
}

// Accepts whole numbers without a sign only. On an error out is left alone and the token stays
// current.
Status Reader::read_u64(std::uint64_t& out) {
    switch (cur_.kind) {
        case TokenKind::Unsigned:
            out = cur_.unsigned_;
            advance();
            return {};
        case TokenKind::Integer:  // always written with a minus sign, -0 included
        case TokenKind::Float: return std::unexpected(integer_error(true));
        default: return std::unexpected(type_error("Ganzzahl ohne Vorzeichen"));
    }
}

Status Reader::read_i64(std::int64_t& out) {
    switch (cur_.kind) {
        case TokenKind::Integer:
            out = cur_.integer;
            advance();
            return {};
        case TokenKind::Unsigned:
            // 9223372036854775807 still fits; 9223372036854775808 is a valid Unsigned token but
            // too large for the signed type.
            if (cur_.unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(integer_error(false));
            }
            out = static_cast<std::int64_t>(cur_.unsigned_);
            advance();
            return {};
        case TokenKind::Float: return std::unexpected(integer_error(false));
        default: return std::unexpected(type_error("Ganzzahl"));
    }
}

// Recurses once per nesting level, which the depth bound of the check keeps limited.
std::expected<nlohmann::json, JsonError> Reader::build_any() {
    if (!is_value(cur_.kind)) return std::unexpected(type_error("Wert"));
    // A copy, because advance() replaces cur_ while the token's offsets and numbers are still
    // needed below.
    const Token t = cur_;
    advance();
    switch (t.kind) {
        case TokenKind::Null: return nlohmann::json(nullptr);
        case TokenKind::Bool: return nlohmann::json(text_[t.begin] == 't');
        case TokenKind::Integer: return nlohmann::json(t.integer);
        case TokenKind::Unsigned: return nlohmann::json(t.unsigned_);
        case TokenKind::Float: {
            // The start value counts: from_chars leaves it alone when a number is out of range, so
            // 1e-400, too small for a double, becomes 0.0.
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
            // Stopping at End as well keeps the loop from depending on the closing bracket alone.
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
                // Copied before advancing, as the value read next may be a whole nested object.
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

// Assigns out only after the whole value has been built, so a failure leaves it unchanged.
Status Reader::read_any(nlohmann::json& out) {
    auto v = build_any();
    if (!v) return std::unexpected(std::move(v.error()));
    out = std::move(*v);
    return {};
}

// Consumes exactly one value of whatever kind and leaves the reader at the token after it.
Status Reader::skip() {
    if (!is_value(cur_.kind)) return std::unexpected(type_error("Wert"));
    if (cur_.kind != TokenKind::BeginObject && cur_.kind != TokenKind::BeginArray) {
        advance();
        return {};
    }
    // A nested value is passed over byte by byte, decoding and keeping nothing: only brackets
    // outside strings count, and line feeds (which a string cannot hold) move the line.
    const std::string_view text = text_;
    // The opening bracket is already consumed, hence 1. For [1,[2]] the scan starts at offset 1,
    // goes to 2 at offset 3, back to 1 at 5, and stops with 0 at 6. The kinds of bracket need not
    // be compared, as the check has matched them.
    std::size_t depth = 1;
    std::size_t i = cur_.end;
    for (;;) {
        const char c = text[i];
        if (c == '"') {
            bool escaped = false;
            // Jumping over the whole string, keys included, keeps brackets inside it from being
            // counted.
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
    // Posing as the current token lets advance() record the bracket in last_ and go on behind it,
    // as after a value read token by token.
    cur_ = close;
    next_ = close.end;
    advance();
    return {};
}

// Reads an object against a table of fields, in whatever order the keys come. Each field's read
// must consume its whole value: the loop ends at the first token that is not a key and takes that
// token for the closing bracket.
Status Reader::read_object_impl(std::string_view record, const Field* begin, const Field* end,
                                const UnknownKey& unknown) {
    if (!at(TokenKind::BeginObject)) return std::unexpected(type_error(fmt::format("Objekt ({})", record)));
    advance();
    const std::size_t count = static_cast<std::size_t>(end - begin);
    // Which table keys appeared: a word of bits for every table of this program, a vector beyond.
    std::uint64_t seen_bits = 0;
    std::vector<bool> seen_more(count > 64 ? count : 0, false);
    // The word serves up to 64 fields, with indices 0 to 63, so the shift stays below the width of
    // the type.
    const auto seen = [&](std::size_t i) {
        return count > 64 ? static_cast<bool>(seen_more[i]) : ((seen_bits >> i) & 1u) != 0;
    };
    const auto mark = [&](std::size_t i) {
        if (count > 64) {
            seen_more[i] = true;
        } else {
            seen_bits |= std::uint64_t{1} << i;
        }
    };
    // The context belongs to the enclosing field; restoring it after each field makes later errors
    // at this level name the right place.
    const Context outer = context_;
    std::string scratch;
    while (at(TokenKind::Key)) {
        const detail::Position key_at = position_of(cur_);
        const std::string_view key_text = text_of(cur_, scratch);
        const Field* match = std::find_if(begin, end, [&key_text](const Field& f) { return f.key == key_text; });
        if (match == end) {
            // The handler is called with the reader at the value and must consume it. Without a
            // handler the value is skipped. Repeated unknown keys are not refused in either case.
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
        // Tested before the second value is read, so the first one stays in place. Unlike
        // build_any, which lets the later value win, a record refuses a repeated field, and the
        // error points at the repeated key.
        if (seen(index)) {
            JsonError err =
                error_at(key_at, ErrorKind::DuplicateField, fmt::format("Feld `{}` doppelt in {}", key, record));
            err.field = key;
            return std::unexpected(std::move(err));
        }
        mark(index);
        context_ = Context{record, key, true};
        Status s = match->read(*this);
        // Restored before the result is tested, so the failing path leaves the outer context as
        // well.
        context_ = outer;
        if (!s) return s;
    }
    // Taken before advancing, so a missing field is reported at the closing bracket of its object.
    const detail::Position close = position_of(cur_);
    advance();
    // Goes in table order: the first absent required field is the one reported, and on_missing has
    // by then run for the absent optional fields before it.
    for (std::size_t i = 0; i < count; ++i) {
        if (seen(i)) continue;
        const Field& f = begin[i];
        if (f.presence == Presence::Required) {
            JsonError err =
                error_at(close, ErrorKind::MissingField, fmt::format("Pflichtfeld `{}` fehlt in {}", f.key, record));
            err.field = std::string(f.key);
            return std::unexpected(std::move(err));
        }
        if (f.on_missing) f.on_missing();
    }
    return {};
}

// The fields are used only during the call, so a list written in place at the call is enough.
Status Reader::object(std::string_view record, std::initializer_list<Field> fields, const UnknownKey& unknown) {
    return read_object_impl(record, fields.begin(), fields.end(), unknown);
}

Status Reader::object(std::string_view record, const std::vector<Field>& fields, const UnknownKey& unknown) {
    return read_object_impl(record, fields.data(), fields.data() + fields.size(), unknown);
}

// The element callback must consume one value per call, since the loop goes on until it meets the
// closing bracket. An empty array never calls it.
Status Reader::array(std::string_view what, const std::function<Status(Reader&)>& element) {
    if (!at(TokenKind::BeginArray)) return std::unexpected(type_error(fmt::format("Array ({})", what)));
    advance();
    while (!at(TokenKind::EndArray) && !at(TokenKind::End)) {
        if (Status s = element(*this); !s) return s;
    }
    advance();
    return {};
}

// Reads an object whose keys are data and not known fields. Keys arrive in text order, repeated
// ones too, and the callback must consume the value; no field context is set for it.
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

// Counts the elements of a top-level array without building them; nullopt for a malformed text or
// another kind of value. For [1,[2,3]] the result is 2, as nested elements do not count.
std::optional<std::uint64_t> array_length(std::string_view text) {
    std::size_t quick = 0;
    if (detail::quick_check(text, &quick)) {
        // The quick pass has accepted the text, so a first non-blank byte exists. It also accepts
        // other values, for which its count stays 0, so the bracket must be tested to tell them
        // from an empty array.
        const auto first = text.find_first_not_of(" \t\r\n");
        if (text[first] != '[') return std::nullopt;
        return quick;
    }
    // Counts afresh: the quick pass may have raised its own counter before it gave up.
    auto counted = parse_with<std::uint64_t>(text, [](Reader& r, std::uint64_t& n) {
        return r.array("Liste", [&n](Reader& element) {
            ++n;
            return element.skip();
        });
    });
    if (!counted) return std::nullopt;
    return *counted;
}

// Gives "record.field" for the field being read, or an empty text outside of one.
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
// The error stands at the last consumed token, so the number has to be read before this is called.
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
        // read_string has already consumed the text, so this error points at it and not at the
        // token after it.
        return std::unexpected(r.error(ErrorKind::InvalidValue, fmt::format("keine gültige UUID{}", where)));
    }
    out = *id;
    return {};
}

std::string JsonError::text() const {
    // An error without a position, such as one from from_value, gives the bare message instead of
    // a meaningless line and column.
    if (!has_position()) return message;
    return fmt::format("{} (Zeile {}, Spalte {})", message, line, column);
}

}  // namespace proxy_core::json
