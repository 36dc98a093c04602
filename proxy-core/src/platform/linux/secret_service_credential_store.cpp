/*
 * Reads, stores and deletes text credentials through the Secret Service, with the blocking calls
 * of libsecret. Each public method checks the names, takes the mutex, runs its do_ function and
 * passes the result through forget_connection_on_failure. The do_ functions connect, build the
 * attributes that identify the entry and, except when storing, let find_items search and unlock.
 * GLib errors are translated into kinds of CredentialError on the way, and the kind later decides
 * whether the shared connection is dropped.
 */
#include "proxy_core/platform/secret_service_credential_store.hpp"

#include <memory>
#include <vector>

// The path-based calls are the only way to see which items a search found locked; libsecret marks
// them as "subject to change", though they have been unchanged since 0.18.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

namespace proxy_core::platform {

namespace {

// This and the deleters below serve std::unique_ptr, which skips the deleter for a null pointer.
// Null results of the C calls can therefore be wrapped without a test.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
struct GObjectUnref {
    void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct StrvFree {
    void operator()(gchar** v) const { g_strfreev(v); }
};
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};

using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using StrvPtr = std::unique_ptr<gchar*, StrvFree>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Collects a GError written through `out()` and frees it on scope exit.
class ErrorSlot {
public:
    // GLib expects the error pointer to be null when a call begins, so each call that can fail
    // needs a fresh slot.
    GError** out() { return &raw_; }
    GError* get() const { return raw_; }
    explicit operator bool() const { return raw_ != nullptr; }
    ~ErrorSlot() {
        if (raw_ != nullptr) g_error_free(raw_);
    }

private:
    GError* raw_ = nullptr;
};

const SecretSchema* schema() {
    // Built once, on first use. The schema name and the attributes are stored with an item and
    // matched by a search, so changing any of them would leave entries stored earlier unfound. The
    // zeroed rest ends the attribute list, which runs up to the first null name.
    static const SecretSchema s = [] {
        SecretSchema v{};
        v.name = "org.velmor.Daveziz.Credential";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0].name = "service";
        v.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        v.attributes[1].name = "user";
        v.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
        return v;
    }();
    return &s;
}

AttributesPtr attributes_for(std::string_view service, std::string_view user) {
    // The table owns its keys and values and frees them with g_free, hence the copies. The lengths
    // are passed because a string_view needn't end in NUL.
    GHashTable* t = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(t, g_strdup("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(t, g_strdup("user"), g_strndup(user.data(), user.size()));
    return AttributesPtr(t);
}

// The message without the "GDBus.Error:org.freedesktop...: " prefix of remote errors.
std::string message_of(const GError* e) {
    // Stripping the prefix changes the error in place, so it works on a copy and leaves the
    // caller's error alone.
    ErrorPtr copy(g_error_copy(e));
    g_dbus_error_strip_remote_error(copy.get());
    return copy->message != nullptr ? std::string(copy->message) : std::string();
}

CredentialError from_gerror(const GError* e) {
    std::string msg = message_of(e);
    // Codes are unique only within their domain, so the domain has to be compared before the code.
    if (e->domain == SECRET_ERROR) {
        if (e->code == SECRET_ERROR_IS_LOCKED) return CredentialError::locked(std::move(msg));
        return CredentialError::backend(std::move(msg));
    }
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_NETWORK:
            case G_DBUS_ERROR_BAD_ADDRESS:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
            case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            // In all these cases the bus or the service couldn't be reached, couldn't be started
            // or didn't answer.
            case G_DBUS_ERROR_SPAWN_NO_MEMORY: return CredentialError::unavailable(std::move(msg));
            case G_DBUS_ERROR_ACCESS_DENIED:
            case G_DBUS_ERROR_AUTH_FAILED: return CredentialError::access_denied(std::move(msg));
            default: return CredentialError::backend(std::move(msg));
        }
    }
    if (e->domain == G_IO_ERROR) {
        switch (e->code) {
            case G_IO_ERROR_CLOSED:
            case G_IO_ERROR_NOT_FOUND:
            case G_IO_ERROR_CONNECTION_REFUSED:
            case G_IO_ERROR_NOT_CONNECTED:
            case G_IO_ERROR_TIMED_OUT:
            case G_IO_ERROR_BROKEN_PIPE:
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE: return CredentialError::unavailable(std::move(msg));
            case G_IO_ERROR_PERMISSION_DENIED: return CredentialError::access_denied(std::move(msg));
            default: return CredentialError::backend(std::move(msg));
        }
    }
    // Anything unknown becomes Backend. connect and unlock give that kind a more fitting meaning
    // of their own.
    return CredentialError::backend(std::move(msg));
}

// Must run before attributes_for, whose g_strndup would cut a name at a NUL.
std::expected<void, CredentialError> check_names(std::string_view service, std::string_view user) {
    if (auto ok = validate_entry_name(service); !ok) return ok;
    return validate_entry_name(user);
}

// A failure that may stem from a stale connection (the keyring daemon restarted, the session was
// closed) drops libsecret's shared service object so that the next call connects afresh.
template <typename T>
std::expected<T, CredentialError> forget_connection_on_failure(std::expected<T, CredentialError> r) {
    if (!r) {
        const auto kind = r.error().kind();
        // The other kinds, such as a missing entry or a locked keyring, are answers from a service
        // that works, so its connection is kept. By now the do_ function has returned and released
        // its own reference.
        if (kind == CredentialError::Kind::Unavailable || kind == CredentialError::Kind::Backend) {
            secret_service_disconnect();
        }
    }
    return r;
}

std::expected<ServicePtr, CredentialError> connect() {
    ErrorSlot err;
    // Returns a new reference to libsecret's shared object, which ServicePtr gives back. Asking
    // for the session here brings a failure to open it to light now and not when a secret is
    // transferred.
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, err.out());
    if (svc == nullptr) {
        // A null result without an error still needs a message, as from_gerror can't be given a
        // null error.
        if (!err) return std::unexpected(CredentialError::unavailable("keine Verbindung zum Secret Service"));
        CredentialError e = from_gerror(err.get());
        // Whatever keeps us from reaching the service at all means it is not available.
        if (e.kind() == CredentialError::Kind::Backend)
            return std::unexpected(CredentialError::unavailable(e.detail()));
        return std::unexpected(std::move(e));
    }
    return ServicePtr(svc);
}

std::vector<std::string> to_vector(gchar** paths) {
    std::vector<std::string> out;
    // A null array counts as empty; otherwise the list ends at its null entry. The strings are
    // copied and the array stays with the caller.
    if (paths != nullptr) {
        for (gchar** p = paths; *p != nullptr; ++p) out.emplace_back(*p);
    }
    return out;
}

struct SearchResult {
    std::vector<std::string> unlocked;
    std::vector<std::string> locked;
};

std::expected<SearchResult, CredentialError> search(SecretService* svc, GHashTable* attrs) {
    ErrorSlot err;
    gchar** unlocked_raw = nullptr;
    gchar** locked_raw = nullptr;
    const gboolean ok =
        secret_service_search_for_dbus_paths_sync(svc, schema(), attrs, nullptr, &unlocked_raw, &locked_raw, err.out());
    // Both arrays are wrapped before the result is looked at, so they are freed on every path.
    StrvPtr unlocked(unlocked_raw);
    StrvPtr locked(locked_raw);
    if (!ok) {
        if (err) return std::unexpected(from_gerror(err.get()));
        return std::unexpected(CredentialError::backend("Suche im Secret Service fehlgeschlagen"));
    }
    return SearchResult{to_vector(unlocked.get()), to_vector(locked.get())};
}

// Unlocks the given items or collections; every one of them must come back unlocked. A refused or
// dismissed prompt, or a service that cannot prompt at all, unlocks nothing and leaves no error:
// that is `Locked`, never "nothing there".
std::expected<std::vector<std::string>, CredentialError> unlock(SecretService* svc,
                                                                const std::vector<std::string>& paths) {
    // Borrows the characters of `paths`, which must stay unchanged during the call. The extra slot
    // holds the null that ends the list.
    std::vector<const gchar*> raw;
    raw.reserve(paths.size() + 1);
    for (const auto& p : paths) raw.push_back(p.c_str());
    raw.push_back(nullptr);

    ErrorSlot err;
    gchar** unlocked_raw = nullptr;
    const gint count = secret_service_unlock_dbus_paths_sync(svc, raw.data(), nullptr, &unlocked_raw, err.out());
    StrvPtr unlocked(unlocked_raw);
    // A negative count may come without an error, so both signs of failure are tested.
    if (count < 0 || err) {
        if (err) {
            CredentialError e = from_gerror(err.get());
            // A general failure while unlocking means that the items are still locked, and is
            // reported so. Unavailable and AccessDenied keep their kind, since they name a
            // different cause.
            if (e.kind() == CredentialError::Kind::Backend) return std::unexpected(CredentialError::locked(e.detail()));
            return std::unexpected(std::move(e));
        }
        return std::unexpected(CredentialError::locked());
    }
    auto out = to_vector(unlocked.get());
    // Part of the items isn't enough: if three are asked for and two come back, the answer is
    // Locked, although those two are now open.
    if (out.size() < paths.size()) {
        return std::unexpected(CredentialError::locked("Entsperren abgelehnt oder nicht möglich"));
    }
    return out;
}

// One D-Bus property of an object of the service; an empty pointer when the object does not exist.
std::expected<VariantPtr, CredentialError> get_property(SecretService* svc, const char* object_path,
                                                        const char* interface, const char* property) {
    // The service object is itself a D-Bus proxy, so its connection and bus name serve for the
    // direct call.
    GDBusProxy* proxy = G_DBUS_PROXY(svc);
    ErrorSlot err;
    // The call takes over the floating parameters from g_variant_new, so they aren't freed here. A
    // reply of another type than "(v)" is reported as an error, and -1 selects the default
    // timeout.
    GVariant* reply = g_dbus_connection_call_sync(g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy),
                                                  object_path, "org.freedesktop.DBus.Properties", "Get",
                                                  g_variant_new("(ss)", interface, property), G_VARIANT_TYPE("(v)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out());
    if (reply == nullptr) {
        if (!err) return std::unexpected(CredentialError::backend("keine Antwort des Secret Service"));
        const GError* e = err.get();
        const bool gone = (e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_UNKNOWN_OBJECT) ||
                          (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_NO_SUCH_OBJECT);
        // Success with an empty pointer, so callers must test the result first and then the
        // pointer.
        if (gone) return VariantPtr();  // the object went away meanwhile
        return std::unexpected(from_gerror(e));
    }
    VariantPtr holder(reply);
    GVariant* inner = nullptr;
    // Gives a reference of its own to the inner value, which therefore outlives the reply that
    // `holder` releases.
    g_variant_get(reply, "(v)", &inner);
    return VariantPtr(inner);
}

// The collections that are locked right now, asked from the service itself: libsecret's cached
// proxy properties are not refreshed without a running main loop and may say "unlocked" for a
// collection that was locked since.
std::expected<std::vector<std::string>, CredentialError> locked_collections(SecretService* svc) {
    auto collections = get_property(svc, g_dbus_proxy_get_object_path(G_DBUS_PROXY(svc)),
                                    "org.freedesktop.Secret.Service", "Collections");
    if (!collections) return std::unexpected(collections.error());
    // Here an empty pointer is an error, unlike for a single collection below: without the list
    // nothing can be said about locks.
    if (!*collections || !g_variant_is_of_type(collections->get(), G_VARIANT_TYPE_OBJECT_PATH_ARRAY)) {
        return std::unexpected(CredentialError::backend("unerwartete Antwort auf Collections"));
    }
    std::vector<std::string> locked;
    GVariantIter iter;
    g_variant_iter_init(&iter, collections->get());
    const gchar* path = nullptr;
    // "&o" lends the path from the array without copying, so it is valid only while `collections`
    // lives. The result list makes its own copy.
    while (g_variant_iter_next(&iter, "&o", &path)) {
        auto state = get_property(svc, path, "org.freedesktop.Secret.Collection", "Locked");
        if (!state) return std::unexpected(state.error());
        // A collection deleted between the two questions holds nothing we could miss.
        if (!*state) continue;
        // An answer of an unexpected type counts as locked. Otherwise find_items could report
        // NotFound for an entry that is merely out of sight.
        if (!g_variant_is_of_type(state->get(), G_VARIANT_TYPE_BOOLEAN) || g_variant_get_boolean(state->get())) {
            locked.emplace_back(path);
        }
    }
    return locked;
}

// The unlocked item paths of the entry. With `all` every matching item must be unlocked (to delete
// them all); otherwise one unlocked item is enough. An empty answer is `NotFound` only once no
// collection of the service is locked.
std::expected<std::vector<std::string>, CredentialError> find_items(SecretService* svc, GHashTable* attrs, bool all) {
    // Two rounds are enough: the first may unlock collections, the second sees what they held. If
    // the second finds nothing either, the answer is Locked while a collection is still locked,
    // and NotFound otherwise.
    for (int round = 0; round < 2; ++round) {
        auto found = search(svc, attrs);
        if (!found) return std::unexpected(found.error());
        std::vector<std::string> items = std::move(found->unlocked);
        // Reading with one unlocked and two locked matches goes ahead without a prompt; deleting
        // has to open the two as well.
        if (!found->locked.empty() && (all || items.empty())) {
            auto opened = unlock(svc, found->locked);
            if (!opened) return std::unexpected(opened.error());
            items.insert(items.end(), opened->begin(), opened->end());
        }
        // A successful result is therefore never empty, and do_get relies on this when it takes
        // the first item.
        if (!items.empty()) return items;

        auto locked = locked_collections(svc);
        if (!locked) return std::unexpected(locked.error());
        // With nothing locked a second search would find no more, so the loop ends in NotFound at
        // once.
        if (locked->empty()) break;
        // Stops before a second prompt for the same collections.
        if (round == 1) return std::unexpected(CredentialError::locked("Sammlung bleibt gesperrt"));
        auto opened = unlock(svc, *locked);
        if (!opened) return std::unexpected(opened.error());
        // Search again: the unlocked collections may have held the entry.
    }
    return std::unexpected(CredentialError::not_found());
}

std::expected<std::string, CredentialError> do_get(std::string_view service, std::string_view user) {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    auto attrs = attributes_for(service, user);
    // One unlocked item is enough for reading. If several match, the first one is used.
    auto items = find_items(svc->get(), attrs.get(), false);
    if (!items) return std::unexpected(items.error());

    ErrorSlot err;
    ValuePtr value(
        secret_service_get_secret_for_dbus_path_sync(svc->get(), items->front().c_str(), nullptr, err.out()));
    // A null value without an error is possible as well and gets a message of its own.
    if (!value) {
        if (err) return std::unexpected(from_gerror(err.get()));
        return std::unexpected(CredentialError::backend("kein Geheimnis geliefert"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // The bytes belong to `value`, so they are copied before it is released. The explicit length
    // keeps NUL bytes inside the secret.
    return std::string(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
}

std::expected<void, CredentialError> do_set(std::string_view service, std::string_view user, std::string_view text) {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    auto attrs = attributes_for(service, user);
    // The label is only what keyring programs display; the entry is found by its attributes.
    const std::string label = fmt::format("{}: {}", service, user);
    // secret_value_new copies the bytes into non-pageable memory; the length makes NUL bytes safe.
    ValuePtr value(secret_value_new(text.empty() ? "" : text.data(), static_cast<gssize>(text.size()), "text/plain"));
    ErrorSlot err;
    // Replaces an item with the same attributes in the default collection; a locked default
    // collection is unlocked first (prompting) or the call fails with "is locked".
    if (!secret_service_store_sync(svc->get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                   value.get(), nullptr, err.out())) {
        if (err) return std::unexpected(from_gerror(err.get()));
        return std::unexpected(CredentialError::backend("Speichern im Secret Service fehlgeschlagen"));
    }
    return {};
}

std::expected<void, CredentialError> do_remove(std::string_view service, std::string_view user) {
    auto svc = connect();
    if (!svc) return std::unexpected(svc.error());
    auto attrs = attributes_for(service, user);
    // Asks for all matches, since a locked duplicate left behind would turn up again at the next
    // read.
    auto items = find_items(svc->get(), attrs.get(), true);
    // Deleting an entry that doesn't exist ends here with NotFound, so it is not a silent success.
    if (!items) return std::unexpected(items.error());
    for (const auto& path : *items) {
        ErrorSlot err;
        if (!secret_service_delete_item_dbus_path_sync(svc->get(), path.c_str(), nullptr, err.out())) {
            // The first failure ends the loop. Items deleted before it stay deleted, and a
            // repeated call finds the remaining ones.
            if (err) return std::unexpected(from_gerror(err.get()));
            return std::unexpected(CredentialError::backend("Löschen im Secret Service fehlgeschlagen"));
        }
    }
    return {};
}

}  // namespace

std::expected<std::string, CredentialError> SecretServiceCredentialStore::get(std::string_view service,
                                                                              std::string_view user) {
    // Checked before the lock, so a bad name is answered at once, even while another call waits
    // for the user at an unlock prompt.
    if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
    // Held until the result has passed through forget_connection_on_failure, so within this store
    // no call drops the shared connection while another is using it.
    std::lock_guard lock(mutex_);
    return forget_connection_on_failure(do_get(service, user));
}

std::expected<void, CredentialError> SecretServiceCredentialStore::set(std::string_view service, std::string_view user,
                                                                       std::string_view text) {
    if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    // Storing needs no search beforehand, because an item with the same attributes is replaced.
    return forget_connection_on_failure(do_set(service, user, text));
}

std::expected<void, CredentialError> SecretServiceCredentialStore::remove(std::string_view service,
                                                                          std::string_view user) {
    if (auto ok = check_names(service, user); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(mutex_);
    // Unlike in get, the user may be asked to unlock further matches even if one is already open.
    return forget_connection_on_failure(do_remove(service, user));
}

}  // namespace proxy_core::platform
