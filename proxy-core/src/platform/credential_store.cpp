#include "proxy_core/platform/credential_store.hpp"

#include <cstddef>
#include <cstdint>

namespace proxy_core::platform {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const auto b = static_cast<std::uint8_t>(text[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto c = static_cast<std::uint8_t>(text[i + k]);
            const std::uint8_t min = k == 1 ? lo : 0x80;
            const std::uint8_t max = k == 1 ? hi : 0xBF;
            if (c < min || c > max) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace

CredentialError CredentialError::not_found() { return {Kind::NotFound, {}}; }
CredentialError CredentialError::invalid_entry(std::string detail) { return {Kind::InvalidEntry, std::move(detail)}; }
CredentialError CredentialError::locked(std::string detail) { return {Kind::Locked, std::move(detail)}; }
CredentialError CredentialError::unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }
CredentialError CredentialError::access_denied(std::string detail) { return {Kind::AccessDenied, std::move(detail)}; }
CredentialError CredentialError::backend(std::string detail) { return {Kind::Backend, std::move(detail)}; }

std::string CredentialError::display() const {
    switch (kind_) {
        case Kind::NotFound:
            return "Eintrag nicht gefunden";
        case Kind::InvalidEntry:
            return fmt::format("Ungültiger Eintrag: {}", detail_);
        case Kind::Locked:
            return detail_.empty() ? std::string("Schlüsselbund ist gesperrt")
                                   : fmt::format("Schlüsselbund ist gesperrt: {}", detail_);
        case Kind::Unavailable:
            return fmt::format("Schlüsselbunddienst nicht erreichbar: {}", detail_);
        case Kind::AccessDenied:
            return fmt::format("Zugriff auf den Schlüsselbund verweigert: {}", detail_);
        case Kind::Backend:
            return fmt::format("Fehler des Schlüsselbunddienstes: {}", detail_);
    }
    return detail_;
}

std::expected<void, CredentialError> validate_entry_name(std::string_view name) {
    if (name.empty()) return std::unexpected(CredentialError::invalid_entry("leerer Name"));
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(CredentialError::invalid_entry("Name enthält ein NUL-Zeichen"));
    }
    if (!is_valid_utf8(name)) return std::unexpected(CredentialError::invalid_entry("Name ist kein gültiges UTF-8"));
    return {};
}

std::expected<void, CredentialError> CredentialStore::check_entry(std::string_view service, std::string_view user) {
    if (auto ok = validate_entry_name(service); !ok) return ok;
    return validate_entry_name(user);
}

std::expected<CredentialEntry, CredentialError> CredentialStore::entry(std::string_view service,
                                                                       std::string_view user) {
    if (auto ok = check_entry(service, user); !ok) return std::unexpected(ok.error());
    return CredentialEntry(*this, std::string(service), std::string(user));
}

}  // namespace proxy_core::platform
