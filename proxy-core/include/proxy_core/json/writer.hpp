// The compact JSON writer every record of this program is written with.
//
// Contract:
//   * Output is compact: no whitespace between tokens.
//   * Texts escape only the quotation mark, the backslash and control characters below 0x20 (as \b,
//     \f, \n, \r, \t or \u00XX with lower-case hex); every other character, non-ASCII included,
//     stands unchanged in UTF-8. A text that is not well-formed UTF-8 is written with each bad byte
//     replaced by U+FFFD, so the output is always JSON that the reader accepts: one bad byte in a
//     device name must not make a whole stored document unreadable. Where a text must arrive exactly
//     (file paths), check it with is_valid_utf8() first and refuse it (see records::write_path_list).
//   * Records write their keys in declaration order and every key, an absent optional as null:
//
//       void write_value(json::Writer& w, const Patient& p) {
//           w.begin_object().field("nummer", p.nummer).field("name", p.name).end_object();
//       }
//
//     write_value is provided for texts, bool, every integer type, std::optional<T> (null when
//     none), std::vector<T> (an array), std::map<std::string, T> (an object in ascending byte order
//     of the keys), nlohmann::json and util::Uuid (36 lower-case characters).
//   * A generic nlohmann::json value is written with every object's keys in ascending byte order.
//   * json::to_text(value) gives the text of any value with a write_value overload. Writing never
//     fails.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/util/uuid.hpp"

namespace proxy_core::json {

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view k);
    Writer& string(std::string_view s);
    Writer& boolean(bool b);
    Writer& null();
    Writer& integer(std::int64_t v);
    Writer& unsigned_integer(std::uint64_t v);
    Writer& value(const nlohmann::json& v);  // generic value, keys in ascending byte order

    // key(k) followed by write_value(*this, v).
    template <class T>
    Writer& field(std::string_view k, const T& v);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    std::string out_;
    std::vector<bool> has_items_;  // one entry per open object or array
    bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with quotes) by the rules above.
void append_escaped(std::string& out, std::string_view s);

void write_value(Writer& w, std::string_view s);
void write_value(Writer& w, const std::string& s);
void write_value(Writer& w, const char* s);
void write_value(Writer& w, bool b);
void write_value(Writer& w, const nlohmann::json& v);
void write_value(Writer& w, const util::Uuid& id);

template <std::integral T>
    requires(!std::same_as<T, bool>)
void write_value(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
        w.integer(static_cast<std::int64_t>(v));
    } else {
        w.unsigned_integer(static_cast<std::uint64_t>(v));
    }
}
template <class T>
void write_value(Writer& w, const std::optional<T>& v);
template <class T>
void write_value(Writer& w, const std::vector<T>& v);
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v);

template <class T>
void write_value(Writer& w, const std::optional<T>& v) {
    if (v) {
        write_value(w, *v);
    } else {
        w.null();
    }
}
template <class T>
void write_value(Writer& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
}
template <class T>
void write_value(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) w.field(k, item);
    w.end_object();
}

template <class T>
Writer& Writer::field(std::string_view k, const T& v) {
    key(k);
    write_value(*this, v);
    return *this;
}

template <class T>
std::string to_text(const T& value) {
    Writer w;
    write_value(w, value);
    return w.take();
}

}  // namespace proxy_core::json
