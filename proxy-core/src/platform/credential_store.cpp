/*
 * Defines the errors of the credential stores with their display texts, and the rules for the
 * names of an entry. An entry is handed out only after both its service and its user name have
 * passed the check. Failures are returned as values.
 */
#include "proxy_core/platform/credential_store.hpp"

#include "proxy_core/util/utf8.hpp"

namespace proxy_core::platform {

CredentialError CredentialError::not_found() { return {Kind::NotFound, {}}; }
CredentialError CredentialError::invalid_entry(std::string detail) { return {Kind::InvalidEntry, std::move(detail)}; }
CredentialError CredentialError::locked(std::string detail) { return {Kind::Locked, std::move(detail)}; }
CredentialError CredentialError::unavailable(std::string detail) { return {Kind::Unavailable, std::move(detail)}; }
CredentialError CredentialError::access_denied(std::string detail) { return {Kind::AccessDenied, std::move(detail)}; }
CredentialError CredentialError::backend(std::string detail) { return {Kind::Backend, std::move(detail)}; }

std::string CredentialError::display() const {
    switch (kind_) {
        case Kind::NotFound: return "Eintrag nicht gefunden";
        case Kind::InvalidEntry: return fmt::format("Ungültiger Eintrag: {}", detail_);
        case Kind::Locked:
            // Only here is an empty detail expected, and the text then ends without a colon.
            return detail_.empty() ? std::string("Schlüsselbund ist gesperrt")
                                   : fmt::format("Schlüsselbund ist gesperrt: {}", detail_);
        case Kind::Unavailable: return fmt::format("Schlüsselbunddienst nicht erreichbar: {}", detail_);
        case Kind::AccessDenied: return fmt::format("Zugriff auf den Schlüsselbund verweigert: {}", detail_);
        case Kind::Backend: return fmt::format("Fehler des Schlüsselbunddienstes: {}", detail_);
    }
    // Reached only if the kind holds none of the listed values; it gives the function a result in
    // that case too.
    return detail_;
}

std::expected<void, CredentialError> validate_entry_name(std::string_view name) {
    if (name.empty()) return std::unexpected(CredentialError::invalid_entry("leerer Name"));
    // NUL is valid UTF-8, so the check further down wouldn't catch it. Passed on as a C string,
    // "a\0b" would end after the "a" and name a different entry.
    if (name.find('\0') != std::string_view::npos) {
        return std::unexpected(CredentialError::invalid_entry("Name enthält ein NUL-Zeichen"));
    }
    if (!util::is_valid_utf8(name))
        return std::unexpected(CredentialError::invalid_entry("Name ist kein gültiges UTF-8"));
    return {};
}

std::expected<void, CredentialError> CredentialStore::check_entry(std::string_view service, std::string_view user) {
    // The service is checked first, so if both names are bad the error speaks of the service.
    if (auto ok = validate_entry_name(service); !ok) return ok;
    return validate_entry_name(user);
}

std::expected<CredentialEntry, CredentialError> CredentialStore::entry(std::string_view service,
                                                                       std::string_view user) {
    if (auto ok = check_entry(service, user); !ok) return std::unexpected(ok.error());
    // The names become strings of their own, so the caller's views needn't outlive this call.
    return CredentialEntry(*this, std::string(service), std::string(user));
}

}  // namespace proxy_core::platform
