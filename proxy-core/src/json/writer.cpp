#include "proxy_core/json/writer.hpp"

#include <fmt/format.h>

#include "proxy_core/json/utf8.hpp"

namespace proxy_core::json {

void append_escaped(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string repaired;
    if (!is_valid_utf8(s)) {
        repaired = to_valid_utf8(s);
        s = repaired;
    }
    out.push_back('"');
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (u < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[u >> 4]);
                    out.push_back(hex[u & 0x0f]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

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

Writer& Writer::integer(std::int64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
}

Writer& Writer::unsigned_integer(std::uint64_t v) {
    before_value();
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
}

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
void write_value(Writer& w, const char* s) { w.string(s); }
void write_value(Writer& w, bool b) { w.boolean(b); }
void write_value(Writer& w, const nlohmann::json& v) { w.value(v); }
void write_value(Writer& w, const util::Uuid& id) { w.string(id.to_string()); }

}  // namespace proxy_core::json
