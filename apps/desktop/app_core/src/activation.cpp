#include "velmor_daveziz_lib/app_core/activation.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "proxy_core/cloud/queries.hpp"
#include "proxy_core/defaults/defaults.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/records/cloud.hpp"
#include "velmor_daveziz_lib/app_core/engine_life.hpp"

namespace velmor_daveziz_lib::app_core {

namespace device_auth = proxy_core::device_auth;
namespace records = proxy_core::records;
using proxy_core::event_log::EventLevel;
using views::ActivationStatus;

asio::awaitable<std::expected<views::DeviceCodeInfo, device_auth::DeviceAuthError>> start_device_authorization(
    state::AppState& state) {
    const state::AppCore core = state.core();
    auto answer = co_await device_auth::request_device_authorization(*core.http, core.base_url,
                                                                     proxy_core::defaults::oauth_client_id());
    if (!answer) {
        VELMOR_LOG_ERROR(kTarget,
                         fmt::format("Aktivierung konnte nicht gestartet werden: {}", answer.error().display()));
        co_return std::unexpected(answer.error());
    }
    {
        std::lock_guard lock(state.activation_slot->mutex);
        state.activation_slot->device_code = answer->device_code;
    }
    core.event_log_handle->push(EventLevel::Info, "device_flow_started", "Aktivierung gestartet");
    VELMOR_LOG_INFO(kTarget, "Aktivierung gestartet", {"interval", std::to_string(answer->interval)},
                    {"expires_in", std::to_string(answer->expires_in)});
    co_return views::device_code_info_from(*answer);
}

std::expected<void, proxy_core::config_store::ConfigStoreError> store_tenant_record(
    const proxy_core::config_store::ConfigStore& store, const std::string& tenant_id,
    const std::optional<std::string>& device_client_id) {
    return proxy_core::config_store::update(store, [&](records::ConfigFile& file) {
        records::TenantRecord record;
        record.tenant_id = tenant_id;
        record.device_client_id = device_client_id;
        file.tenants.push_back(std::move(record));
    });
}

namespace {

// Empties the slot only while it still holds `code`.
void clear_if_still(state::ActivationSlot& slot, const std::string& code) {
    std::lock_guard lock(slot.mutex);
    if (slot.device_code == code) slot.device_code.reset();
}

asio::awaitable<void> fetch_cloud_info(const state::AppCore& core, const std::string& tenant_id,
                                       const records::TokenSet& tokens) {
    proxy_core::cloud::CloudClient client(core.base_url, core.http, core.token_store, tenant_id, tokens);
    auto me = co_await proxy_core::cloud::fetch_me_with_refresh(client);
    if (!me) co_return;
    const std::int64_t now = proxy_core::http::system_unix_now();
    auto written = proxy_core::config_store::update(*core.config_handle, [&](records::ConfigFile& file) {
        for (auto& record : file.tenants) {
            if (record.tenant_id == tenant_id) {
                records::merge_me_response(record, *me, now);
                break;
            }
        }
    });
    if (!written) {
        VELMOR_LOG_WARN(kTarget,
                        fmt::format("Cloud-Auskunft konnte nicht gespeichert werden: {}", written.error().display()));
    }
}

// A new activation of the cloud account (company) of an account that waits for one takes that
// account over: the new tokens go to the waiting account, so that its jobs and buffered results
// continue under them, and the new binding's own record and tokens go. Answers the tenant id that
// now holds the tokens. Anything that fails leaves the new binding as it was, beside the waiting one.
std::string adopt_waiting_account(const state::AppCore& core, const std::string& tenant_id,
                                  const records::TokenSet& tokens) {
    auto file = proxy_core::config_store::load(*core.config_handle);
    if (!file) return tenant_id;
    const auto fresh = std::find_if(file->tenants.begin(), file->tenants.end(),
                                    [&](const records::TenantRecord& t) { return t.tenant_id == tenant_id; });
    if (fresh == file->tenants.end() || !fresh->company_uuid) return tenant_id;
    auto bindings = core.token_store->read_bindings();
    if (!bindings) return tenant_id;
    const auto waiting = std::find_if(file->tenants.begin(), file->tenants.end(), [&](const records::TenantRecord& t) {
        return t.tenant_id != tenant_id && t.company_uuid == fresh->company_uuid &&
               std::none_of(bindings->begin(), bindings->end(),
                            [&](const records::StoredBinding& b) { return b.tenant_id == t.tenant_id; });
    });
    if (waiting == file->tenants.end()) return tenant_id;
    std::string waiting_id = waiting->tenant_id;  // not const: moved out by the return

    if (auto stored = core.token_store->upsert_binding(waiting_id, tokens); !stored) {
        VELMOR_LOG_WARN(kTarget,
                        fmt::format("Neu-Aktivierung: Tokens konnten nicht übernommen werden: {}", stored.error()),
                        {"tenant_id", waiting_id});
        return tenant_id;
    }
    auto moved = proxy_core::config_store::update(*core.config_handle, [&](records::ConfigFile& f) {
        std::optional<records::TenantRecord> from;
        for (const auto& t : f.tenants) {
            if (t.tenant_id == tenant_id) from = t;
        }
        if (!from) return;
        for (auto& t : f.tenants) {
            if (t.tenant_id != waiting_id) continue;
            // The cloud side of the new activation; the waiting account's company uuid (the one they
            // share) and its local choice of a lab-request target stay.
            records::AccountInfo info = *from;
            info.company_uuid = t.company_uuid;
            static_cast<records::AccountInfo&>(t) = info;
            t.device_client_id = from->device_client_id;
            t.info_fetched_at = from->info_fetched_at;
            t.awaiting_reactivation = false;  // it has tokens again
            break;
        }
        std::erase_if(f.tenants, [&](const records::TenantRecord& t) { return t.tenant_id == tenant_id; });
    });
    if (!moved) {
        VELMOR_LOG_WARN(
            kTarget,
            fmt::format("Neu-Aktivierung: Account konnte nicht übernommen werden: {}", moved.error().display()),
            {"tenant_id", waiting_id});
        // Back to the waiting state, so that the tokens are not held twice.
        (void)core.token_store->remove_binding(waiting_id);
        return tenant_id;
    }
    if (auto removed = core.token_store->remove_binding(tenant_id); !removed) {
        VELMOR_LOG_WARN(kTarget, fmt::format("Neu-Aktivierung: überzählige Tokens konnten nicht entfernt werden: {}",
                                             removed.error()));
    }
    VELMOR_LOG_INFO(kTarget, "Neu-Aktivierung: Account mit seinen Aufträgen und Ergebnissen übernommen",
                    {"tenant_id", waiting_id});
    return waiting_id;
}

asio::awaitable<ActivationStatus> approve(state::AppState& state, const records::TokenSet& tokens) {
    const state::AppCore core = state.core();
    const std::string tenant_id = device_auth::new_uuid_string();
    if (auto stored = core.token_store->upsert_binding(tenant_id, tokens); !stored) {
        VELMOR_LOG_ERROR(kTarget,
                         fmt::format("Tokens konnten nach der Freigabe nicht gespeichert werden: {}", stored.error()));
        core.event_log_handle->push(EventLevel::Error, "token_save_failed", std::move(stored.error()));
        co_return ActivationStatus::error(
            "Die Zugangsdaten konnten nicht im Schlüsselbund gespeichert werden. Meist wurde der Zugriff abgelehnt "
            "oder abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund erlauben.");
    }
    if (auto stored = store_tenant_record(*core.config_handle, tenant_id, tokens.device_client_id); !stored) {
        const std::string text = stored.error().display();
        VELMOR_LOG_ERROR(kTarget, fmt::format("Bindung konnte nach der Freigabe nicht gespeichert werden: {}", text));
        // Tokens without an account record would show as an account nobody can see in the
        // configuration, and a retry would add a second binding beside it.
        if (auto removed = core.token_store->remove_binding(tenant_id); !removed) {
            VELMOR_LOG_ERROR(
                kTarget,
                fmt::format("Tokens der unvollständigen Bindung konnten nicht entfernt werden: {}", removed.error()));
        }
        core.event_log_handle->push(EventLevel::Error, "binding_save_failed", text);
        co_return ActivationStatus::error(
            "Die Bindung konnte nicht gespeichert werden. Meist wurde der Zugriff auf den Schlüsselbund abgelehnt oder "
            "abgebrochen. Bitte die Aktivierung erneut starten und den Zugriff auf den Schlüsselbund erlauben.");
    }
    co_await fetch_cloud_info(core, tenant_id, tokens);
    const std::string account_id = adopt_waiting_account(core, tenant_id, tokens);
    core.event_log_handle->push_for_tenant(account_id, EventLevel::Info, "binding_added", "Account verbunden");
    VELMOR_LOG_INFO(kTarget, "Aktivierung freigegeben — Tokens gespeichert, Engine wird gestartet");
    auto started = co_await start_engine(core, *state.engine_slot);
    if (!started) {
        VELMOR_LOG_ERROR(kTarget, fmt::format("Engine-Start nach Aktivierung fehlgeschlagen: {}", started.error()));
        core.event_log_handle->push(EventLevel::Error, "engine_start_failed", std::move(started.error()));
        co_return ActivationStatus::error(
            "Die Verbindung wurde eingerichtet, der Hintergrunddienst konnte aber nicht gestartet werden. Ein "
            "Neustart der App behebt das meist.");
    }
    co_return ActivationStatus::approved();
}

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

asio::awaitable<std::expected<ActivationStatus, std::string>> poll_activation(state::AppState& state) {
    std::optional<std::string> code;
    {
        std::lock_guard lock(state.activation_slot->mutex);
        code = state.activation_slot->device_code;
    }
    if (!code) {
        VELMOR_LOG_WARN(kTarget, "Aktivierungs-Poll ohne aktiven Vorgang");
        co_return std::unexpected(std::string(kNoActivation));
    }
    const state::AppCore core = state.core();
    auto outcome = co_await device_auth::poll_device_token(*core.http, core.base_url,
                                                           proxy_core::defaults::oauth_client_id(), *code);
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
        case device_auth::DevicePollOutcome::Success:
            clear_if_still(*state.activation_slot, *code);
            status = co_await approve(state, *outcome.tokens);
            break;
    }
    log_status(status);
    co_return status;
}

}  // namespace velmor_daveziz_lib::app_core
