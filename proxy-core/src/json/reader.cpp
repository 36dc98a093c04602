#include "proxy_core/json/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <tuple>
#include <utility>

namespace proxy_core::json {

using detail::Event;
using detail::EventKind;

namespace {

// Where nlohmann's lexer stands: the iterator below advances it for every byte the lexer reads, so
// each SAX event can be stamped with the line and column at which it was recognised.
struct Position {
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
    Position* pos = nullptr;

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

std::string_view kind_name(EventKind k) {
    switch (k) {
        case EventKind::Null: return "null";
        case EventKind::Bool: return "Wahrheitswert";
        case EventKind::Integer:
        case EventKind::Unsigned: return "Ganzzahl";
        case EventKind::Float: return "Zahl mit Bruch oder Exponent";
        case EventKind::String: return "Text";
        case EventKind::Key: return "Schlüssel";
        case EventKind::BeginObject: return "Objekt";
        case EventKind::EndObject: return "Objektende";
        case EventKind::BeginArray: return "Array";
        case EventKind::EndArray: return "Arrayende";
    }
    return "Wert";
}

constexpr std::size_t kMaxDepth = 512;

bool is_fraction_or_exponent(std::string_view raw) { return raw.find_first_of(".eE") != std::string_view::npos; }

}  // namespace

// The SAX handler: records every event with the position at which the lexer recognised it.
struct EventSink {
    std::vector<Event>* events;
    Position* pos;
    std::optional<Error> error;
    std::size_t depth = 0;
    std::string_view text;

    // Generic values are built recursively; a bound on nesting keeps a hostile text from
    // exhausting the stack. No record of this program comes near it.
    bool enter() {
        if (++depth <= kMaxDepth) return true;
        Error e;
        e.kind = ErrorKind::Syntax;
        e.message = fmt::format("JSON-Syntaxfehler: mehr als {} verschachtelte Ebenen", kMaxDepth);
        e.line = pos->line;
        e.column = pos->column;
        error = std::move(e);
        return false;
    }

    Event& push(EventKind k) {
        Event& e = events->emplace_back();
        e.kind = k;
        e.line = pos->line;
        e.column = pos->column;
        return e;
    }
    bool null() {
        push(EventKind::Null);
        return true;
    }
    bool boolean(bool v) {
        push(EventKind::Bool).boolean = v;
        return true;
    }
    // The lexer knows that a number has ended only once it has read the byte after it, so by the
    // time a number is reported the position stands one byte too far (on the next line when that
    // byte was a line feed). A value error on the number must point at the number itself.
    Event& push_number(EventKind k) {
        Event& e = push(k);
        if (pos->offset == 0 || pos->offset > text.size()) return e;
        const char after = text[pos->offset - 1];
        if (is_number_byte(after)) return e;  // the number ended with the text: nothing read past it
        if (after == '\n') {
            e.line = pos->line - 1;
            e.column = pos->newline_column - 1;
        } else {
            e.column = pos->column - 1;
        }
        return e;
    }
    bool number_integer(nlohmann::json::number_integer_t v) {
        push_number(EventKind::Integer).integer = v;
        return true;
    }
    bool number_unsigned(nlohmann::json::number_unsigned_t v) {
        push_number(EventKind::Unsigned).unsigned_ = v;
        return true;
    }
    bool number_float(nlohmann::json::number_float_t v, const nlohmann::json::string_t& raw) {
        Event& e = push_number(EventKind::Float);
        e.floating = v;
        e.text = raw;
        return true;
    }
    bool string(nlohmann::json::string_t& v) {
        push(EventKind::String).text = std::move(v);
        return true;
    }
    bool binary(nlohmann::json::binary_t&) { return false; }  // never produced by the JSON lexer
    bool start_object(std::size_t) {
        if (!enter()) return false;
        push(EventKind::BeginObject);
        return true;
    }
    bool key(nlohmann::json::string_t& k) {
        push(EventKind::Key).text = std::move(k);
        return true;
    }
    bool end_object() {
        --depth;
        push(EventKind::EndObject);
        return true;
    }
    bool start_array(std::size_t) {
        if (!enter()) return false;
        push(EventKind::BeginArray);
        return true;
    }
    bool end_array() {
        --depth;
        push(EventKind::EndArray);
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

std::expected<Reader, Error> Reader::from_text(std::string_view text) {
    // nlohmann's lexer silently skips a UTF-8 byte-order mark; only whitespace may precede the value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        Error e;
        e.kind = ErrorKind::Syntax;
        e.message = "JSON-Syntaxfehler: Byte-Order-Mark vor dem Wert";
        e.line = 1;
        e.column = 1;
        return std::unexpected(std::move(e));
    }
    Reader r;
    Position pos;
    EventSink sink{&r.events_, &pos, std::nullopt, 0, text};
    TrackingIterator first{text.data(), &pos};
    TrackingIterator last{text.data() + text.size(), &pos};
    bool ok = false;
    try {
        ok = nlohmann::json::sax_parse(first, last, &sink, nlohmann::json::input_format_t::json,
                                       /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& ex) {
        if (!sink.error) {
            EventSink fallback{&r.events_, &pos, std::nullopt, 0, text};
            fallback.parse_error(0, {}, ex);
            sink.error = std::move(fallback.error);
        }
    }
    if (sink.error) return std::unexpected(std::move(*sink.error));
    if (!ok || r.events_.empty()) {
        Error e;
        e.kind = ErrorKind::Syntax;
        e.message = "JSON-Syntaxfehler: kein vollständiger Wert";
        std::tie(e.line, e.column) = pos.error_position();
        return std::unexpected(std::move(e));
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
        return std::unexpected(std::move(e));
    }
    return r;
}

// Flattens a parsed value into events; false when it is nested deeper than kMaxDepth.
bool collect_events(const nlohmann::json& v, std::vector<Event>& out, std::size_t depth) {
    auto push = [&out](EventKind k) -> Event& {
        Event& e = out.emplace_back();
        e.kind = k;
        return e;
    };
    switch (v.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded: push(EventKind::Null); break;
        case nlohmann::json::value_t::boolean: push(EventKind::Bool).boolean = v.get<bool>(); break;
        case nlohmann::json::value_t::number_integer: {
            auto i = v.get<std::int64_t>();
            if (i >= 0) {
                push(EventKind::Unsigned).unsigned_ = static_cast<std::uint64_t>(i);
            } else {
                push(EventKind::Integer).integer = i;
            }
            break;
        }
        case nlohmann::json::value_t::number_unsigned: push(EventKind::Unsigned).unsigned_ = v.get<std::uint64_t>(); break;
        case nlohmann::json::value_t::number_float: {
            Event& e = push(EventKind::Float);
            e.floating = v.get<double>();
            e.text = v.dump();
            break;
        }
        case nlohmann::json::value_t::string: push(EventKind::String).text = v.get_ref<const std::string&>(); break;
        case nlohmann::json::value_t::binary: push(EventKind::Null); break;
        case nlohmann::json::value_t::array:
            if (depth >= kMaxDepth) return false;
            push(EventKind::BeginArray);
            for (const auto& item : v) {
                if (!collect_events(item, out, depth + 1)) return false;
            }
            push(EventKind::EndArray);
            break;
        case nlohmann::json::value_t::object:
            if (depth >= kMaxDepth) return false;
            push(EventKind::BeginObject);
            for (const auto& [k, item] : v.items()) {
                push(EventKind::Key).text = k;
                if (!collect_events(item, out, depth + 1)) return false;
            }
            push(EventKind::EndObject);
            break;
    }
    return true;
}

std::expected<Reader, Error> Reader::from_value(const nlohmann::json& value) {
    Reader r;
    if (!collect_events(value, r.events_, 0)) {
        Error e;
        e.kind = ErrorKind::Syntax;
        e.message = fmt::format("JSON-Wert mit mehr als {} verschachtelten Ebenen", kMaxDepth);
        return std::unexpected(std::move(e));
    }
    return r;
}

ValueKind Reader::peek() const {
    const Event* e = current();
    if (!e) return ValueKind::End;
    switch (e->kind) {
        case EventKind::Null: return ValueKind::Null;
        case EventKind::Bool: return ValueKind::Bool;
        case EventKind::Integer:
        case EventKind::Unsigned: return ValueKind::Integer;
        case EventKind::Float: return ValueKind::Float;
        case EventKind::String: return ValueKind::String;
        case EventKind::BeginObject: return ValueKind::Object;
        case EventKind::BeginArray: return ValueKind::Array;
        case EventKind::Key:
        case EventKind::EndObject:
        case EventKind::EndArray: return ValueKind::End;
    }
    return ValueKind::End;
}

Error Reader::error_at(const Event* at, ErrorKind kind, std::string message) const {
    Error e;
    e.kind = kind;
    e.message = std::move(message);
    e.context = context_;
    if (at) {
        e.line = at->line;
        e.column = at->column;
    }
    return e;
}

Error Reader::error(ErrorKind kind, std::string message) const {
    const Event* at = events_.empty() ? nullptr : &events_[std::min(last_, events_.size() - 1)];
    return error_at(at, kind, std::move(message));
}

Error Reader::type_error(std::string_view expected) const {
    const Event* e = current();
    std::string found = e ? std::string(kind_name(e->kind)) : std::string("Ende");
    std::string where = context_.empty() ? std::string() : " bei " + context_;
    return error_at(e ? e : (events_.empty() ? nullptr : &events_.back()), ErrorKind::Type,
                    fmt::format("falscher JSON-Typ{}: {} statt {}", where, found, expected));
}

Status Reader::read_null() {
    const Event* e = current();
    if (!e || e->kind != EventKind::Null) return std::unexpected(type_error("null"));
    last_ = pos_++;
    return {};
}

Status Reader::read_bool(bool& out) {
    const Event* e = current();
    if (!e || e->kind != EventKind::Bool) return std::unexpected(type_error("Wahrheitswert"));
    out = e->boolean;
    last_ = pos_++;
    return {};
}

Status Reader::read_string(std::string& out) {
    const Event* e = current();
    if (!e || e->kind != EventKind::String) return std::unexpected(type_error("Text"));
    out = e->text;
    last_ = pos_++;
    return {};
}

Status Reader::read_u64(std::uint64_t& out) {
    const Event* e = current();
    std::string where = context_.empty() ? std::string() : " bei " + context_;
    if (!e) return std::unexpected(type_error("Ganzzahl ohne Vorzeichen"));
    switch (e->kind) {
        case EventKind::Unsigned:
            out = e->unsigned_;
            last_ = pos_++;
            return {};
        case EventKind::Integer:  // always written with a minus sign, -0 included
            return std::unexpected(error_at(e, ErrorKind::InvalidValue,
                                            fmt::format("negative Zahl{}: erwartet Ganzzahl ohne Vorzeichen", where)));
        case EventKind::Float:
            if (is_fraction_or_exponent(e->text)) {
                return std::unexpected(error_at(
                    e, ErrorKind::InvalidValue, fmt::format("Zahl mit Bruch oder Exponent{}: erwartet Ganzzahl", where)));
            }
            if (e->text.starts_with('-')) {
                return std::unexpected(error_at(e, ErrorKind::InvalidValue,
                                                fmt::format("negative Zahl{}: erwartet Ganzzahl ohne Vorzeichen", where)));
            }
            return std::unexpected(error_at(e, ErrorKind::InvalidValue,
                                            fmt::format("Zahl außerhalb des Wertebereichs{}", where)));
        default: return std::unexpected(type_error("Ganzzahl ohne Vorzeichen"));
    }
}

Status Reader::read_i64(std::int64_t& out) {
    const Event* e = current();
    std::string where = context_.empty() ? std::string() : " bei " + context_;
    if (!e) return std::unexpected(type_error("Ganzzahl"));
    switch (e->kind) {
        case EventKind::Integer:
            out = e->integer;
            last_ = pos_++;
            return {};
        case EventKind::Unsigned:
            if (e->unsigned_ > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return std::unexpected(error_at(e, ErrorKind::InvalidValue,
                                                fmt::format("Zahl außerhalb des Wertebereichs{}", where)));
            }
            out = static_cast<std::int64_t>(e->unsigned_);
            last_ = pos_++;
            return {};
        case EventKind::Float:
            if (is_fraction_or_exponent(e->text)) {
                return std::unexpected(error_at(
                    e, ErrorKind::InvalidValue, fmt::format("Zahl mit Bruch oder Exponent{}: erwartet Ganzzahl", where)));
            }
            return std::unexpected(error_at(e, ErrorKind::InvalidValue,
                                            fmt::format("Zahl außerhalb des Wertebereichs{}", where)));
        default: return std::unexpected(type_error("Ganzzahl"));
    }
}

std::expected<nlohmann::json, Error> Reader::build_any() {
    const Event* e = current();
    if (!e || e->kind == EventKind::Key || e->kind == EventKind::EndObject || e->kind == EventKind::EndArray) {
        return std::unexpected(type_error("Wert"));
    }
    last_ = pos_++;
    switch (e->kind) {
        case EventKind::Null: return nlohmann::json(nullptr);
        case EventKind::Bool: return nlohmann::json(e->boolean);
        case EventKind::Integer: return nlohmann::json(e->integer);
        case EventKind::Unsigned: return nlohmann::json(e->unsigned_);
        case EventKind::Float: return nlohmann::json(e->floating);
        case EventKind::String: return nlohmann::json(e->text);
        case EventKind::BeginArray: {
            nlohmann::json arr = nlohmann::json::array();
            while (current() && current()->kind != EventKind::EndArray) {
                auto item = build_any();
                if (!item) return item;
                arr.push_back(std::move(*item));
            }
            last_ = pos_++;
            return arr;
        }
        case EventKind::BeginObject: {
            nlohmann::json obj = nlohmann::json::object();
            while (current() && current()->kind == EventKind::Key) {
                std::string key = current()->text;
                last_ = pos_++;
                auto item = build_any();
                if (!item) return item;
                obj[key] = std::move(*item);  // a repeated key keeps its later value
            }
            last_ = pos_++;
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
    const Event* e = current();
    if (!e || e->kind == EventKind::Key || e->kind == EventKind::EndObject || e->kind == EventKind::EndArray) {
        return std::unexpected(type_error("Wert"));
    }
    std::size_t depth = 0;
    do {
        switch (events_[pos_].kind) {
            case EventKind::BeginObject:
            case EventKind::BeginArray: ++depth; break;
            case EventKind::EndObject:
            case EventKind::EndArray: --depth; break;
            default: break;
        }
        last_ = pos_++;
    } while (depth > 0 && pos_ < events_.size());
    return {};
}

Status Reader::read_object_impl(std::string_view record, const Field* begin, const Field* end,
                                const UnknownKey& unknown) {
    const Event* e = current();
    if (!e || e->kind != EventKind::BeginObject) return std::unexpected(type_error(fmt::format("Objekt ({})", record)));
    last_ = pos_++;
    const std::size_t count = static_cast<std::size_t>(end - begin);
    std::vector<bool> seen(count, false);
    const std::string outer = context_;
    while (current() && current()->kind == EventKind::Key) {
        const Event& key_event = events_[pos_];
        last_ = pos_++;
        const std::string& key = key_event.text;
        const Field* match = std::find_if(begin, end, [&key](const Field& f) { return f.key == key; });
        if (match == end) {
            Status s = unknown ? unknown(*this, key) : skip();
            if (!s) return s;
            continue;
        }
        const std::size_t index = static_cast<std::size_t>(match - begin);
        if (seen[index]) {
            Error err = error_at(&key_event, ErrorKind::DuplicateField,
                                 fmt::format("Feld `{}` doppelt in {}", key, record));
            err.field = key;
            return std::unexpected(std::move(err));
        }
        seen[index] = true;
        context_ = fmt::format("{}.{}", record, key);
        Status s = match->read(*this);
        context_ = outer;
        if (!s) return s;
    }
    const Event* close = current();
    last_ = pos_++;
    for (std::size_t i = 0; i < count; ++i) {
        if (seen[i]) continue;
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
    const Event* e = current();
    if (!e || e->kind != EventKind::BeginArray) return std::unexpected(type_error(fmt::format("Array ({})", what)));
    last_ = pos_++;
    while (current() && current()->kind != EventKind::EndArray) {
        if (Status s = element(*this); !s) return s;
    }
    last_ = pos_++;
    return {};
}

Status Reader::entries(std::string_view what, const std::function<Status(Reader&, std::string)>& entry) {
    const Event* e = current();
    if (!e || e->kind != EventKind::BeginObject) return std::unexpected(type_error(fmt::format("Objekt ({})", what)));
    last_ = pos_++;
    while (current() && current()->kind == EventKind::Key) {
        std::string key = events_[pos_].text;
        last_ = pos_++;
        if (Status s = entry(*this, std::move(key)); !s) return s;
    }
    last_ = pos_++;
    return {};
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
