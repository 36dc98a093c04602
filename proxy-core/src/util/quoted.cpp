/*
 * Makes texts fit for a single line of output by escaping control characters, with or without
 * surrounding quotes. Both public functions go byte by byte through the same helper, so their
 * escapes agree.
 */
#include "util/quoted.hpp"

#include <fmt/format.h>

namespace proxy_core::util {

namespace {

// Appends the escape of a control character (below 0x20, or DEL); false for any other byte.
bool append_control_escape(std::string& out, char c) {
    // Unsigned, because where char is signed a UTF-8 byte such as 0xC3 would be negative and count
    // as below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
        case '\n': out += "\\n"; return true;
        case '\r': out += "\\r"; return true;
        case '\t': out += "\\t"; return true;
        case '\0': out += "\\0"; return true;
        default:
            if (byte < 0x20 || byte == 0x7f) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(byte));
                return true;
            }
            return false;
    }
}

}  // namespace

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (const char c : text) {
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            // The backslash is escaped too, so a real line break and a backslash followed by "n"
            // stay distinct.
            out += "\\\\";
        } else if (!append_control_escape(out, c)) {
            out.push_back(c);
        }
    }
    out.push_back('"');
    return out;
}

std::string controls_escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (!append_control_escape(out, c)) out.push_back(c);
    }
    return out;
}

}  // namespace proxy_core::util
