/*
 * Builds the configuration store's errors by kind and renders them for display, with the kind's
 * prefix put in front of the stored detail only when display() is called.
 */
#include <fmt/format.h>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::config_store {

// Only this kind is given a system code as well; the others carry just their text.
ConfigStoreError ConfigStoreError::io(std::error_code code) { return {Kind::Io, util::system_text(code), code}; }
ConfigStoreError ConfigStoreError::json(json::JsonError error) { return {Kind::Json, error.text()}; }
ConfigStoreError ConfigStoreError::crypto(std::string text) { return {Kind::Crypto, std::move(text)}; }
ConfigStoreError ConfigStoreError::format(std::string text) { return {Kind::Format, std::move(text)}; }
ConfigStoreError ConfigStoreError::key(std::string text) { return {Kind::Key, std::move(text)}; }

std::string ConfigStoreError::display() const {
    switch (kind_) {
        case Kind::Io: return fmt::format("I/O-Fehler: {}", detail_);
        case Kind::Json: return fmt::format("JSON-Fehler: {}", detail_);
        case Kind::Crypto: return fmt::format("Kryptografie-Fehler: {}", detail_);
        case Kind::Format: return fmt::format("Ungültiges Dateiformat: {}", detail_);
        case Kind::Key: return fmt::format("Schlüsselfehler: {}", detail_);
    }
    // Reached only if kind_ holds none of the listed values; the detail then stands without a
    // prefix.
    return detail_;
}

std::string default_update_channel() { return std::string(records::kDefaultUpdateChannel); }

}  // namespace proxy_core::config_store
