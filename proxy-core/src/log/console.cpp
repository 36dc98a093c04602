/*
 * Writes each log event to a stdio stream as one formatted line and flushes it at once. A separate
 * function decides from an optional setting whether colours are wanted.
 */
#include "proxy_core/log/console.hpp"

#include <string_view>

#include "proxy_core/log/format.hpp"

namespace proxy_core::log {

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        // Bounds for the first continuation byte only; later ones use 0x80 to 0xBF. E0 80 80 fails
        // because 0x80 is below 0xA0 (overlong), ED A0 80 because 0xA0 is above 0x9F (surrogate).
        unsigned char lo = 0x80, hi = 0xBF;
        if (b < 0x80) {
            ++i;
            continue;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Cannot wrap, as i is below the size here.
        if (text.size() - i - 1 < len) return false;
        for (std::size_t k = 1; k <= len; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len + 1;
    }
    return true;
}

}  // namespace

// Only a non-empty, well-formed value turns colours off, whatever it says: "0" does so too.
bool colours_wanted(std::optional<std::string_view> no_color) {
    return !no_color || no_color->empty() || !valid_utf8(*no_color);
}

void ConsoleLayer::on_event(const Event& event) {
    const std::string line = format_line(event, colour_);
    // One call per line, so that stdio's lock on the stream keeps lines of different threads whole.
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
}

bool ConsoleLayer::flush(std::chrono::milliseconds) { return std::fflush(out_) == 0; }

}  // namespace proxy_core::log
