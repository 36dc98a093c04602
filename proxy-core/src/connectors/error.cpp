/*
 * Turns a device error into a German message; only Config and Io add detail, from the stored text
 * and the system error code.
 */
#include "proxy_core/connectors/error.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::connectors {

std::string DavezizorError::display() const {
    switch (kind_) {
        case Kind::Busy: return "Gerät ist beschäftigt";
        case Kind::Unsupported: return "Operation nicht unterstützt";
        case Kind::Config: return fmt::format("Konfigurationsfehler: {}", text_);
        case Kind::Io: return fmt::format("I/O-Fehler: {}", util::system_text(code_));
    }
    return "Operation nicht unterstützt";
}

}  // namespace proxy_core::connectors
