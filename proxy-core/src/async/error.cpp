#include "proxy_core/async/error.hpp"

namespace proxy_core::async {

std::string_view display_text(AsyncError error) {
    switch (error) {
        case AsyncError::Closed: return "Kanal geschlossen";
        case AsyncError::Full: return "Kanal voll";
        case AsyncError::Empty: return "Kanal leer";
        case AsyncError::Cancelled: return "Vorgang abgebrochen";
    }
    return "Unbekannter Fehler";
}

}  // namespace proxy_core::async
