/*
 * Turns a device login into a stored account, in two calls. The first requests a device code and
 * keeps it in the activation slot, with the id of the account to re-activate if one is given; each
 * later poll copies both out and asks the cloud how that code stands. An approval empties the
 * slot, learns from the cloud which practice the login belongs to, then places the tokens and the
 * record in an existing account or a new one and starts the engine. Two locks of the slot are
 * used: one guards the pending code, the other lets one approval at a time choose and write an
 * account.
 */
#include "velmor_daveziz_lib/app_core/activation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "proxy_core/async/clock_deadline.hpp"
#include "proxy_core/cloud/link.hpp"
#include "proxy_core/cloud/queries.hpp"
#include "proxy_core/defaults/defaults.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/records/cloud.hpp"
#include "velmor_daveziz_lib/app_core/account_removal.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace device_auth = proxy_core::device_auth;
namespace records = proxy_core::records;
using proxy_core::event_log::EventLevel;
using views::ActivationStatus;

// Requests the code first and touches the slot only once an answer is there, so a failed request
// leaves an activation that is already waiting as it was. A successful call replaces that
// activation, and polls from then on ask about the new code.
asio::awaitable<std::expected<views::DeviceCodeInfo, device_auth::DeviceAuthError>> start_device_authorization(
    state::AppState& state, std::optional<std::string> reactivates) {
    // An own copy in the coroutine's frame, so it stays valid across the await below.
    const state::AppCore core = state.core();
    auto answer = co_await device_auth::request_device_authorization(*core.http, core.base_url,
                                                                     proxy_core::defaults::oauth_client_id());
    if (!answer) {
        VELMOR_LOG_ERROR(kTarget,
                         fmt::format("Aktivierung konnte nicht gestartet werden: {}", answer.error().display()));
        co_return std::unexpected(answer.error());
    }
    {
        // Code and account id change under one lock. A poll copying them in between could
        // otherwise join the new code to the old account id and place the login in the wrong
        // account.
        std::lock_guard lock(state.activation_slot->mutex);
        state.activation_slot->device_code = answer->device_code;
        state.activation_slot->reactivates = std::move(reactivates);
    }
    core.event_log_handle->push(EventLevel::Info, "device_flow_started", "Aktivierung gestartet");
    VELMOR_LOG_INFO(kTarget, "Aktivierung gestartet", {"interval", std::to_string(answer->interval)},
                    {"expires_in", std::to_string(answer->expires_in)});
    co_return views::device_code_info_from(*answer);
}

// Appends without looking for a record of the same tenant_id, so the caller has to bring an id
// that is new to the file. add_binding does so with the uuid generated for this approval.
std::expected<void, proxy_core::config_store::ConfigStoreError> store_tenant_record(
    const proxy_core::config_store::ConfigStore& store, records::TenantRecord record) {
    return proxy_core::config_store::update(
        store, [&](records::ConfigFile& file) { file.tenants.push_back(std::move(record)); });
}

namespace {

// The user sees these fixed texts; what the store itself answered goes to the log and the activity
// list in approve.
constexpr std::string_view kTokenSaveFailed =
    "Die Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden. Meist wurde der Zugriff abgelehnt oder "
    "abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund erlauben.";
constexpr std::string_view kBindingSaveFailed =
    "Die Bindung konnte nicht gespeichert werden. Meist wurde der Zugriff auf den Schlüsselbund abgelehnt oder "
    "abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund erlauben.";
constexpr std::string_view kNotConfirmed =
    "Die Cloud hat die neue Anmeldung nicht bestätigt. Bitte die Aktivierung erneut starten.";

// Empties the slot only while it still holds `code`.
void clear_if_still(state::ActivationSlot& slot, const std::string& code) {
    std::lock_guard lock(slot.mutex);
    // A poll for code A may still be waiting for its answer when the user starts again with code
    // B. If A then comes back as expired, the slot holds B, the comparison fails and B stays. A
    // slot that is already empty differs from every code too and is left alone.
    if (slot.device_code != code) return;
    slot.device_code.reset();
    slot.reactivates.reset();
}

// What the cloud says of the new login, asked again after every passing failure with the links'
// back-off; none once the cloud dropped the login or refused its tokens for good.
asio::awaitable<std::optional<records::MeResponse>> learn_whose_login(const state::AppCore& core,
                                                                      proxy_core::cloud::CloudClient& client) {
    const proxy_core::cloud::LinkBackoff backoff = link_backoff();
    const proxy_core::util::Clock& clock = proxy_core::util::system_clock();
    std::chrono::nanoseconds wait = backoff.initial_backoff;
    // Limits the activity to one entry for this login, however many attempts follow; the log gets
    // a line for each retry.
    bool told = false;
    for (;;) {
        auto asking = proxy_core::cloud::fetch_me_checked(client);
        auto me = co_await std::move(asking);
        if (me) co_return std::move(*me);
        // Only a final failure ends the asking here. There is no limit on attempts for the others,
        // so an approval can stay in this loop as long as the cloud gives no usable answer.
        if (me.error() == proxy_core::cloud::MeFailure::Final) co_return std::nullopt;
        if (!told) {
            // The user is still waiting in the pairing dialog; the activity says why it takes long.
            core.event_log_handle->push(
                EventLevel::Warn, "activation_company_pending",
                "Aktivierung freigegeben, die Praxis des Accounts ist aber noch nicht bekannt — "
                "sie wird erneut bei der Cloud erfragt");
            told = true;
        }
        // The jitter goes into a separate value, so the doubling below works on the plain wait and
        // random shares do not add up over the rounds.
        const auto spread = proxy_core::cloud::jittered(wait, backoff.jitter, clock.wall());
        VELMOR_LOG_INFO(
            kTarget, "Aktivierung: Praxis des Accounts noch unbekannt, neuer Versuch",
            {"wait_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(spread).count())});
        auto pause =
            proxy_core::async::sleep_for(clock, std::chrono::duration_cast<proxy_core::util::Clock::Duration>(spread));
        // A pause that reports false ends the attempt with none, which approve treats just like a
        // login the cloud dropped.
        if (!co_await std::move(pause)) co_return std::nullopt;
        // Doubles up to the cap. With an initial wait of 2 s and a cap of 10 s, for example, the
        // waits before jitter would be 2, 4, 8, 10 and 10 s.
        wait = std::min<std::chrono::nanoseconds>(2 * wait, backoff.max_backoff);
    }
}

// A practice as the user knows it: its name, else its company uuid.
std::string practice_name(const std::optional<std::string>& name, const std::optional<std::string>& uuid) {
    // An empty name counts as a missing one, so the user is shown the uuid instead of a blank
    // between the quotation marks.
    if (name && !name->empty()) return *name;
    if (uuid && !uuid->empty()) return *uuid;
    return "unbekannt";
}

// The account's cloud side as the new login's answer tells it: the cloud device, its contact times
// and the login's client id. What the practice chose here (its lab-request target) stays.
void take_cloud_side(records::TenantRecord& record, const records::MeResponse& me,
                     const std::optional<std::string>& device_client_id) {
    // Starts from an empty record so that account details the new answer does not carry are not
    // left over from the previous login. Only the practice's uuid and name are handed on as the
    // basis for the merge.
    records::TenantRecord fresh;
    fresh.company_uuid = record.company_uuid;
    fresh.company_name = record.company_name;
    records::merge_me_response(fresh, me, proxy_core::http::system_unix_now());
    // The cast limits the assignment to the AccountInfo part. Members that TenantRecord declares
    // itself keep their values, apart from the three set below. Assigning the whole record would
    // also wipe what has to stay.
    static_cast<records::AccountInfo&>(record) = fresh;
    record.info_fetched_at = fresh.info_fetched_at;
    record.device_client_id = device_client_id;
    record.awaiting_reactivation = false;  // it has tokens again
}

// Where an approved login went.
struct Placement {
    // Refused means the login belongs to the wrong practice. TokensRefused comes from the
    // credential store, ConfigRefused from a configuration that could not be read or written.
    enum Kind { Stored, Refused, TokensRefused, ConfigRefused };
    Kind kind = Stored;
    std::string account_id;  // Stored: the account that holds the tokens now; Refused: the one asked for
    std::string text;        // Refused: the text for the user; the refusals: the store's text
};

// The record the login of `company` takes over: one of its practice that waits for a new activation
// (marked so, or without tokens), else the first one of its practice.
const records::TenantRecord* record_of_company(const state::AppCore& core,
                                               const std::vector<records::TenantRecord>& tenants,
                                               const std::string& company) {
    // May fail. Missing tokens then cannot be told from unreadable ones, so `waits` relies on the
    // mark in the record alone.
    auto bindings = core.token_store->read_bindings();
    auto waits = [&](const records::TenantRecord& t) {
        if (t.awaiting_reactivation) return true;
        return bindings && std::none_of(bindings->begin(), bindings->end(),
                                        [&](const records::StoredBinding& b) { return b.tenant_id == t.tenant_id; });
    };
    const records::TenantRecord* first = nullptr;
    // If A and B belong to the practice, A has tokens and B waits, B is returned although A comes
    // first. If neither waits, the result is A. Records without a company uuid match no company.
    for (const auto& t : tenants) {
        if (t.company_uuid != company) continue;
        if (waits(t)) return &t;
        if (first == nullptr) first = &t;
    }
    // Points into `tenants`, or is null if the practice has no record. The vector must outlive its
    // use; place_login keeps the loaded file until take_over has returned.
    return first;
}

// The login's tokens into an existing account: the credential store first, then its record. A
// record the configuration refuses puts the account's tokens back as they were.
Placement take_over(const state::AppCore& core, const std::string& account_id, const records::TokenSet& tokens,
                    const records::MeResponse& me) {
    // Has to be read before the upsert overwrites it. The three possible results, tokens, no
    // tokens or a failed read, decide below what is put back.
    auto before = core.token_store->read_tokens_for(account_id);
    if (auto stored = core.token_store->upsert_binding(account_id, tokens); !stored) {
        return {Placement::TokensRefused, account_id, std::move(stored.error())};
    }
    // Looks the account up again in the file being updated, not in the one place_login loaded: a
    // logout does not take the approvals' lock and may have removed the record since.
    auto written = proxy_core::config_store::update(*core.config_handle, [&](records::ConfigFile& file) {
        auto record = std::find_if(file.tenants.begin(), file.tenants.end(),
                                   [&](const records::TenantRecord& t) { return t.tenant_id == account_id; });
        if (record == file.tenants.end()) {
            // Logged out in the meantime: the tokens are a new binding of that id.
            records::TenantRecord fresh;
            fresh.tenant_id = account_id;
            file.tenants.push_back(std::move(fresh));
            // push_back may move the vector's elements, so the iterator is taken anew before it is
            // used below.
            record = std::prev(file.tenants.end());
        }
        take_cloud_side(*record, me, tokens.device_client_id);
    });
    if (!written) {
        // Without knowing what the account held before, the new tokens stay: they and the record
        // still make a whole binding, where removing them could leave a bound account without any.
        std::expected<void, std::string> back;
        // At most one of these two lines acts: earlier tokens are written back, and an account
        // that had none loses the new ones. If the read had failed, neither runs and `back` keeps
        // its success value.
        if (before && *before) back = core.token_store->upsert_binding(account_id, **before);
        if (before && !*before) back = core.token_store->remove_binding(account_id);
        if (!back) {
            VELMOR_LOG_ERROR(
                kTarget, fmt::format("Zugangsdaten des Accounts konnten nicht zurückgesetzt werden: {}", back.error()),
                {"tenant_id", account_id});
        }
        // The caller gets the configuration's error even if putting the tokens back failed as
        // well; that second error is only logged.
        return {Placement::ConfigRefused, account_id, written.error().display()};
    }
    VELMOR_LOG_INFO(kTarget,
                    "Aktivierung: bestehender Account der Praxis mit seinen Aufträgen und Ergebnissen übernommen",
                    {"tenant_id", account_id});
    return {Placement::Stored, account_id, {}};
}

// The login as a binding of its own under `tenant_id`.
Placement add_binding(const state::AppCore& core, const std::string& tenant_id, const records::TokenSet& tokens,
                      const records::MeResponse& me) {
    // Tokens go first, so a refusal here leaves the configuration untouched.
    if (auto stored = core.token_store->upsert_binding(tenant_id, tokens); !stored) {
        return {Placement::TokensRefused, tenant_id, std::move(stored.error())};
    }
    records::TenantRecord record;
    record.tenant_id = tenant_id;
    take_cloud_side(record, me, tokens.device_client_id);
    // The id was generated for this login, so undoing means removing the binding; unlike in
    // take_over there are no earlier tokens to restore.
    if (auto stored = store_tenant_record(*core.config_handle, std::move(record)); !stored) {
        // Tokens without an account record would show as an account nobody can see in the
        // configuration, and a retry would add a second binding beside it.
        if (auto removed = core.token_store->remove_binding(tenant_id); !removed) {
            VELMOR_LOG_ERROR(
                kTarget,
                fmt::format("Tokens der unvollständigen Bindung konnten nicht entfernt werden: {}", removed.error()));
        }
        return {Placement::ConfigRefused, tenant_id, stored.error().display()};
    }
    return {Placement::Stored, tenant_id, {}};
}

// Decides which account the login belongs to and stores it there. No await inside: the approvals'
// lock is held throughout.
Placement place_login(const state::AppCore& core, state::ActivationSlot& slot, const std::string& new_id,
                      const records::TokenSet& tokens, const records::MeResponse& me,
                      const std::optional<std::string>& reactivates) {
    // Choosing and writing must be one step. Of two approvals for the same new practice, the
    // second loads the file only after the first has stored its record, finds it and takes that
    // account over. Without the lock both could find none and add two accounts.
    std::lock_guard lock(slot.binding);
    auto file = proxy_core::config_store::load(*core.config_handle);
    if (!file) return {Placement::ConfigRefused, new_id, file.error().display()};
    const std::optional<std::string> company = records::company_uuid_of(me.identity);
    const auto& tenants = file->tenants;
    // Stays at the end both when no account was named and when the named one has no record any
    // more. Either way the login is then placed by its practice, like an ordinary activation.
    const auto target = !reactivates
                            ? tenants.end()
                            : std::find_if(tenants.begin(), tenants.end(),
                                           [&](const records::TenantRecord& t) { return t.tenant_id == *reactivates; });
    if (target != tenants.end()) {
        // `company` is tested first because two empty optionals compare equal: a login without a
        // known practice would otherwise match an account without one. Such a login is refused for
        // a re-activation.
        if (company && target->company_uuid == company) return take_over(core, target->tenant_id, tokens, me);
        const std::string asked = practice_name(target->company_name, target->company_uuid);
        const std::string named =
            practice_name(me.identity.company ? me.identity.company->name : std::nullopt, company);
        return {Placement::Refused, target->tenant_id,
                fmt::format("Diese Anmeldung gehört zur Praxis „{}“, neu aktiviert werden sollte aber „{}“. „{}“ "
                            "bleibt unverändert und wartet weiter auf die Neu-Aktivierung; bitte mit dem Login dieser "
                            "Praxis erneut versuchen.",
                            named, asked, asked)};
    }
    // A login whose practice is unknown cannot be matched to an existing account and gets a
    // binding of its own.
    if (company) {
        if (const records::TenantRecord* owner = record_of_company(core, tenants, *company)) {
            return take_over(core, owner->tenant_id, tokens, me);
        }
    }
    return add_binding(core, new_id, tokens, me);
}

// A login of another practice than the one to re-activate: the cloud forgets it again, as at a
// logout, and nothing of it stays here.
asio::awaitable<void> refuse_login(const state::AppCore& core, const std::string& new_id, records::TokenSet tokens,
                                   const Placement& refused) {
    VELMOR_LOG_WARN(kTarget, "Neu-Aktivierung abgelehnt: die Anmeldung gehört zu einer anderen Praxis",
                    {"tenant_id", refused.account_id});
    // Filed under the account that should have been re-activated, since the refused login has no
    // account here. For the same reason the warning further down names no tenant.
    core.event_log_handle->push_for_tenant(refused.account_id, EventLevel::Warn, "reactivation_refused", refused.text);
    auto forgetting = ask_cloud_to_forget(core, new_id, std::move(tokens));
    // An unconfirmed logout only adds a warning; the user still gets the refusal text from
    // approve.
    if (auto failed = co_await std::move(forgetting)) {
        VELMOR_LOG_WARN(kTarget, fmt::format("Serverseitiges Abmelden nicht bestätigt: {}", *failed));
        core.event_log_handle->push(EventLevel::Warn, "binding_logout_unconfirmed",
                                    "Serverseitiges Abmelden nicht bestätigt — Gerät bitte im Browser entfernen");
    }
}

// The order matters: the practice must be known before an account can be chosen, and the engine
// starts only once tokens and record are both stored. Until place_login runs, this function has
// written neither a record nor a binding itself.
asio::awaitable<ActivationStatus> approve(state::AppState& state, const records::TokenSet& approved,
                                          std::optional<std::string> reactivates) {
    const state::AppCore core = state.core();
    // Generated before it is known whether it will be needed: the client needs an id to ask the
    // cloud with. If an existing account takes the login, this id gets no record.
    const std::string new_id = device_auth::new_uuid_string();
    proxy_core::cloud::CloudClient client(core.base_url, core.http, core.token_store, new_id, approved);
    auto learning = learn_whose_login(core, client);
    auto me = co_await std::move(learning);
    // A refresh on the way may have renewed the tokens; only the client knows the renewed ones.
    auto reading = client.current_tokens();
    const records::TokenSet tokens = co_await std::move(reading);
    if (!me) {
        VELMOR_LOG_ERROR(kTarget, "Aktivierung: die Cloud hat die neue Anmeldung nicht bestätigt");
        core.event_log_handle->push(EventLevel::Error, "activation_unconfirmed",
                                    "Die Cloud hat die neue Anmeldung nicht bestätigt");
        co_return ActivationStatus::error(std::string(kNotConfirmed));
    }
    const Placement placed = place_login(core, *state.activation_slot, new_id, tokens, *me, reactivates);
    // Every case but Stored returns, so the code after the switch can rely on a complete binding.
    switch (placed.kind) {
        case Placement::Stored: break;
        case Placement::Refused: {
            auto refusing = refuse_login(core, new_id, tokens, placed);
            co_await std::move(refusing);
            co_return ActivationStatus::error(placed.text);
        }
        case Placement::TokensRefused:
            VELMOR_LOG_ERROR(kTarget,
                             fmt::format("Tokens konnten nach der Freigabe nicht gespeichert werden: {}", placed.text));
            core.event_log_handle->push(EventLevel::Error, "token_save_failed", placed.text);
            co_return ActivationStatus::error(std::string(kTokenSaveFailed));
        case Placement::ConfigRefused:
            VELMOR_LOG_ERROR(kTarget,
                             fmt::format("Bindung konnte nach der Freigabe nicht gespeichert werden: {}", placed.text));
            core.event_log_handle->push(EventLevel::Error, "binding_save_failed", placed.text);
            co_return ActivationStatus::error(std::string(kBindingSaveFailed));
    }
    core.event_log_handle->push_for_tenant(placed.account_id, EventLevel::Info, "binding_added", "Account verbunden");
    VELMOR_LOG_INFO(kTarget, "Aktivierung freigegeben — Tokens gespeichert, Engine wird gestartet");
    // A failed start undoes nothing. The account stays connected with its tokens and record, and
    // the user is told that only the background service is missing.
    auto started = co_await start_engine(core, *state.engine_slot);
    if (!started) {
        VELMOR_LOG_ERROR(kTarget, fmt::format("Engine-Start nach Aktivierung fehlgeschlagen: {}", started.error()));
        // Moves the text out, so it has to come after the log line that still reads it.
        core.event_log_handle->push(EventLevel::Error, "engine_start_failed", std::move(started.error()));
        co_return ActivationStatus::error(
            "Die Verbindung wurde eingerichtet, der Hintergrunddienst konnte aber nicht gestartet werden. Ein "
            "Neustart der App behebt das meist.");
    }
    co_return ActivationStatus::approved();
}

// Pending, slow-down and approved polls leave just the debug line, which keeps the regular polling
// out of the higher log levels.
void log_status(const ActivationStatus& status) {
    VELMOR_LOG_DEBUG(kTarget, "Aktivierungs-Poll", {"status", std::string(status.wire())});
    switch (status.kind()) {
        case ActivationStatus::Kind::Denied: VELMOR_LOG_WARN(kTarget, "Aktivierung wurde abgelehnt"); break;
        case ActivationStatus::Kind::Expired: VELMOR_LOG_WARN(kTarget, "Aktivierungscode ist abgelaufen"); break;
        case ActivationStatus::Kind::Error:
            VELMOR_LOG_WARN(kTarget, fmt::format("Aktivierungs-Poll fehlgeschlagen: {}", status.message()));
            break;
        default: break;
    }
}

}  // namespace

// The error side of the result means only that no activation is waiting. Whatever goes wrong after
// that, a failed poll or a failed approval, comes back as an ActivationStatus.
asio::awaitable<std::expected<ActivationStatus, std::string>> poll_activation(state::AppState& state) {
    std::optional<std::string> code;
    std::optional<std::string> reactivates;
    {
        // Held just for copying and released before the network call, so a new activation can be
        // started while this poll waits. clear_if_still handles the case that this happened.
        std::lock_guard lock(state.activation_slot->mutex);
        code = state.activation_slot->device_code;
        reactivates = state.activation_slot->reactivates;
    }
    if (!code) {
        VELMOR_LOG_WARN(kTarget, "Aktivierungs-Poll ohne aktiven Vorgang");
        co_return std::unexpected(std::string(kNoActivation));
    }
    const state::AppCore core = state.core();
    auto outcome = co_await device_auth::poll_device_token(*core.http, core.base_url,
                                                           proxy_core::defaults::oauth_client_id(), *code);
    // Also the final value for the Error outcome, whose case changes nothing. Like pending and
    // slow-down, it leaves the code in the slot, so the next poll asks with it again.
    ActivationStatus status = ActivationStatus::error(outcome.message);
    switch (outcome.kind) {
        case device_auth::DevicePollOutcome::Pending: status = ActivationStatus::pending(); break;
        case device_auth::DevicePollOutcome::SlowDown: status = ActivationStatus::slow_down(); break;
        case device_auth::DevicePollOutcome::ExpiredToken:
            clear_if_still(*state.activation_slot, *code);
            status = ActivationStatus::expired();
            break;
        case device_auth::DevicePollOutcome::AccessDenied:
            clear_if_still(*state.activation_slot, *code);
            status = ActivationStatus::denied();
            break;
        case device_auth::DevicePollOutcome::Error: break;
        case device_auth::DevicePollOutcome::Success: {
            // Emptied before the approval, which may take long while the practice is being
            // learned. A poll arriving meanwhile finds no code and answers kNoActivation instead
            // of redeeming the same code twice. If the approval then fails, the user has to start
            // a new activation.
            clear_if_still(*state.activation_slot, *code);
            // approve takes the tokens by reference; `outcome` lives in this coroutine's frame
            // until the await below has finished. A Success outcome has to carry tokens, as they
            // are dereferenced without a test.
            auto approving = approve(state, *outcome.tokens, std::move(reactivates));
            status = co_await std::move(approving);
            break;
        }
    }
    log_status(status);
    co_return status;
}

}  // namespace velmor_daveziz_lib::app_core
