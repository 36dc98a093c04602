#include "proxy_core/async/error.hpp"

namespace proxy_core::async {

std::string_view display_text(Error error) {
    switch (error) {
        case Error::Closed: return "Kanal geschlossen";
        case Error::Full: return "Kanal voll";
        case Error::Empty: return "Kanal leer";
        case Error::Cancelled: return "Vorgang abgebrochen";
    }
    return "Unbekannter Fehler";
}

}  // namespace proxy_core::async
