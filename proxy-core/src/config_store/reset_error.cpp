/*
 * Builds reset errors through one factory per kind and renders them as German messages. An Io
 * error carries a path and an error code and leaves the text empty; the other three carry only
 * text, so display() reads just the fields its kind filled.
 */
#include "proxy_core/config_store/reset_error.hpp"

#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::config_store {

ResetError ResetError::io(std::filesystem::path path, std::error_code error) {
    return {Kind::Io, std::move(path), error, {}};
}
ResetError ResetError::config(std::string text) { return {Kind::Config, {}, {}, std::move(text)}; }
ResetError ResetError::token(std::string text) { return {Kind::Token, {}, {}, std::move(text)}; }
ResetError ResetError::queue(std::string text) { return {Kind::Queue, {}, {}, std::move(text)}; }

std::string ResetError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("I/O-Fehler bei {}: {}", util::path_to_utf8(path_), util::system_text(code_));
        case Kind::Config: return fmt::format("Konfigurationsfehler: {}", text_);
        case Kind::Token: return fmt::format("Token-Fehler: {}", text_);
        case Kind::Queue: return fmt::format("Warteschlangen-Fehler: {}", text_);
    }
    // Reached only if kind_ holds none of the four values above.
    return text_;
}

}  // namespace proxy_core::config_store
