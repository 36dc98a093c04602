/*
 * Builds JSON text by appending to one string, so that callers issue begin, key, value and end
 * calls in document order and never write a comma themselves. Keys and values first pass through
 * before_value, which decides on the comma from two pieces of state: a stack with one flag for
 * each open container, and a mark that a key has just been written. A whole nlohmann tree goes
 * through the same calls by recursion. The calls do not check their order, so the caller must pair
 * each begin with its end and put a key before each value in an object.
 */
#include "proxy_core/json/writer.hpp"

#include <charconv>

#include "json/plain_run.hpp"
#include "proxy_core/util/utf8.hpp"

namespace proxy_core::json {

namespace {

// Appends the escaped form of `s` with its quotes and true, or false (out unchanged) at the first
// byte that is not part of well-formed UTF-8. Runs that need no escape are copied whole.
bool append_escaped_if_valid(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    const std::size_t start = out.size();
    out.reserve(start + s.size() + 2);
    out.push_back('"');
    std::size_t copied = 0;  // bytes of s before `i` already in out
    for (std::size_t i = 0; i < s.size();) {
        i += detail::plain_run(s.data() + i, s.size() - i);
        if (i == s.size()) break;
        const auto u = static_cast<unsigned char>(s[i]);
        if (u >= 0x80) {
            const std::size_t n = util::utf8_sequence_length(s, i);
            if (n == 0) {
                // Cutting back also removes the opening quote and the runs already copied, so the
                // caller can try again on the same string.
                out.resize(start);
                return false;
            }
            i += n;
            continue;
        }
        if (u >= 0x20 && u != '"' && u != '\\') {
            ++i;
            continue;
        }
        // Brings out up to date before the escape. For a"b the quote is met with copied = 0 and i
        // = 1: a goes out, then \", copied becomes 2, and the append after the loop adds b.
        out.append(s.data() + copied, i - copied);
        switch (u) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const char escape[] = {'\\', 'u', '0', '0', hex[u >> 4], hex[u & 0x0f]};
                out.append(escape, sizeof escape);
            }
        }
        copied = ++i;
    }
    out.append(s.data() + copied, s.size() - copied);
    out.push_back('"');
    return true;
}

}  // namespace

// Tries the text as it stands first, so that only malformed input pays for a repaired copy.
void append_escaped(std::string& out, std::string_view s) {
    if (append_escaped_if_valid(out, s)) return;
    // The repaired text is well-formed, so this second pass always writes.
    append_escaped_if_valid(out, util::to_valid_utf8(s));
}

// In {"a":1,"b":2} the key a finds the flag false and sets it, 1 only clears after_key_, and the
// key b finds the flag true and writes the comma. At the top level the stack is empty and nothing
// is separated.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!has_items_.empty()) {
        if (has_items_.back()) out_.push_back(',');
        has_items_.back() = true;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_.push_back('{');
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::end_object() {
    out_.push_back('}');
    // The enclosing container's flag is on top again; it was set when this object began, so a
    // following sibling gets its comma.
    if (!has_items_.empty()) has_items_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_.push_back('[');
    has_items_.push_back(false);
    return *this;
}

Writer& Writer::end_array() {
    out_.push_back(']');
    if (!has_items_.empty()) has_items_.pop_back();
    return *this;
}

Writer& Writer::key(std::string_view k) {
    before_value();
    append_escaped(out_, k);
    out_.push_back(':');
    after_key_ = true;
    return *this;
}

Writer& Writer::string(std::string_view s) {
    before_value();
    append_escaped(out_, s);
    return *this;
}

Writer& Writer::boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

namespace {

template <class T>
void append_decimal(std::string& out, T v) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room and ec needs no check.
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
    out.append(digits, static_cast<std::size_t>(end - digits));
}

}  // namespace

Writer& Writer::integer(std::int64_t v) {
    before_value();
    append_decimal(out_, v);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    append_decimal(out_, v);
    return *this;
}

// Recurses once for each level of nesting, so the depth of v is also the depth of the call stack.
// Binary and discarded values have no JSON form and become null.
Writer& Writer::value(const nlohmann::json& v) {
    using t = nlohmann::json::value_t;
    switch (v.type()) {
        case t::null:
        case t::discarded:
        case t::binary: return null();
        case t::boolean: return boolean(v.get<bool>());
        case t::number_integer: return integer(v.get<std::int64_t>());
        case t::number_unsigned: return unsigned_integer(v.get<std::uint64_t>());
        case t::number_float:
            // nlohmann writes the shortest text that reads back as the same double (null if not finite).
            before_value();
            out_ += v.dump();
            return *this;
        case t::string: return string(v.get_ref<const std::string&>());
        case t::array:
            begin_array();
            for (const auto& item : v) value(item);
            return end_array();
        case t::object:
            // nlohmann::json keeps object keys in a std::map: ascending byte order.
            begin_object();
            for (const auto& [k, item] : v.items()) {
                key(k);
                value(item);
            }
            return end_object();
    }
    return null();
}

void write_value(Writer& w, std::string_view s) { w.string(s); }
void write_value(Writer& w, const std::string& s) { w.string(s); }
// Without this overload a string literal would pick the bool one, since pointer to bool is a
// built-in conversion and string_view is not. The pointer must not be null.
void write_value(Writer& w, const char* s) { w.string(s); }
void write_value(Writer& w, bool b) { w.boolean(b); }
void write_value(Writer& w, const nlohmann::json& v) { w.value(v); }
void write_value(Writer& w, const util::Uuid& id) { w.string(id.to_string()); }

}  // namespace proxy_core::json
