/*
 * Builds the two kinds of bundle error through static factories and renders them as German text:
 * an Io error shows its path and system code, a Zip error only its message.
 */
#include "proxy_core/bundle/error.hpp"
#include "proxy_core/util/system_error.hpp"

namespace proxy_core::bundle {

BundleError BundleError::io(std::string path, std::error_code code) {
    return BundleError(Io, std::move(path), code, {});
}

BundleError BundleError::zip(std::string text) { return BundleError(Zip, {}, {}, std::move(text)); }

std::string BundleError::display() const {
    switch (kind_) {
        case Io: return fmt::format("Zielpfad nicht beschreibbar ({}): {}", path_, util::system_text(code_));
        case Zip: return fmt::format("ZIP-Fehler: {}", text_);
    }
    return {};
}

}  // namespace proxy_core::bundle
