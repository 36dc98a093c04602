// The credential store: small secrets (the configuration key, the token document) kept by the
// operating system's keyring instead of a file of ours.
//
// An entry is addressed by a service name and a user name and holds one text. The store offers
// three operations on an entry: read its text, write it (creating or replacing the entry) and delete
// it. All of them are blocking calls; callers run them on the blocking pool.
//
// The one distinction callers rely on is "the entry does not exist" versus everything else. A
// missing entry is a normal state (nothing stored yet) and callers act on it: the configuration
// store creates a new key, the token store reads "no bindings". Any other failure must never look
// like a missing entry: a locked keyring, a keyring service that is not running or not reachable, a
// refused access or a transport error all come back as their own kinds. Reporting "not found" for a
// locked store would make the configuration store create a second key and lose every file encrypted
// under the first.
//
// Errors carry a German display text; the part after the program's own prefix is the backend's
// message where there is one. No error text ever contains the secret itself.
#pragma once

#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include "proxy_core/util/display_format.hpp"

namespace proxy_core::platform {

// The service name under which the program keeps all its entries.
inline constexpr std::string_view kCredentialService = "velmor-connect";

class CredentialError {
public:
    // Unscoped inside the class, so that both CredentialError::Kind::NotFound and
    // CredentialError::NotFound name a variant.
    enum Kind {
        NotFound,      // the entry does not exist; the only "normal" failure
        InvalidEntry,  // the service or user name cannot name an entry (empty, not UTF-8, NUL)
        Locked,        // the keyring is locked and could not be unlocked
        Unavailable,   // no keyring service reachable (no session bus, service not running)
        AccessDenied,  // the keyring or the system refused access
        Backend,       // any other failure of the keyring service or its transport
    };

    // NotFound and Locked (without detail) carry nothing and convert from the bare kind, as in
    // `return std::unexpected(CredentialError::NotFound);`. Any other kind needs its detail: converting
    // it is a programming error and aborts.
    CredentialError(Kind kind) : kind_(kind) {
        if (kind != NotFound && kind != Locked) std::abort();
    }

    static CredentialError not_found();
    static CredentialError invalid_entry(std::string detail);
    static CredentialError locked(std::string detail = {});
    static CredentialError unavailable(std::string detail);
    static CredentialError access_denied(std::string detail);
    static CredentialError backend(std::string detail);

    Kind kind() const { return kind_; }
    bool is_not_found() const { return kind_ == Kind::NotFound; }
    // The backend's own message (may be empty).
    const std::string& detail() const { return detail_; }

    // "Eintrag nicht gefunden", "Ungültiger Eintrag: {}", "Schlüsselbund ist gesperrt" (followed by
    // ": {}" when there is a detail), "Schlüsselbunddienst nicht erreichbar: {}",
    // "Zugriff auf den Schlüsselbund verweigert: {}", "Fehler des Schlüsselbunddienstes: {}".
    std::string display() const;

    friend bool operator==(const CredentialError&, const CredentialError&) = default;
    friend bool operator==(const CredentialError& e, Kind k) { return e.kind() == k; }

private:
    CredentialError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

// Checks that a service or user name can address an entry: not empty, valid UTF-8, no NUL byte
// (the Secret Service passes them as D-Bus strings). Failure: `InvalidEntry`.
std::expected<void, CredentialError> validate_entry_name(std::string_view name);

class CredentialEntry;

// The store interface. Implementations: `SecretServiceCredentialStore` (the system keyring) and
// `MemoryCredentialStore` (the test double). Implementations are safe to call from several threads.
class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // The entry's text; `NotFound` when there is no such entry.
    virtual std::expected<std::string, CredentialError> get(std::string_view service, std::string_view user) = 0;
    // Creates the entry or replaces its text.
    virtual std::expected<void, CredentialError> set(std::string_view service, std::string_view user,
                                                     std::string_view text) = 0;
    // Deletes the entry; `NotFound` when there was none (callers that count that as success check
    // `is_not_found()`).
    virtual std::expected<void, CredentialError> remove(std::string_view service, std::string_view user) = 0;

    // Opens an entry handle after checking its names. Opening touches no keyring; it fails only
    // when the names cannot address an entry.
    std::expected<CredentialEntry, CredentialError> entry(std::string_view service, std::string_view user);

protected:
    // The check behind `entry`; the default is `validate_entry_name` on both names.
    virtual std::expected<void, CredentialError> check_entry(std::string_view service, std::string_view user);
};

// One entry of a store, by service and user name. It refers to the store, which must outlive it.
class CredentialEntry {
public:
    const std::string& service() const { return service_; }
    const std::string& user() const { return user_; }

    std::expected<std::string, CredentialError> get() const { return store_->get(service_, user_); }
    std::expected<void, CredentialError> set(std::string_view text) const { return store_->set(service_, user_, text); }
    std::expected<void, CredentialError> remove() const { return store_->remove(service_, user_); }

private:
    friend class CredentialStore;
    CredentialEntry(CredentialStore& store, std::string service, std::string user)
        : store_(&store), service_(std::move(service)), user_(std::move(user)) {}

    CredentialStore* store_;
    std::string service_;
    std::string user_;
};

}  // namespace proxy_core::platform
