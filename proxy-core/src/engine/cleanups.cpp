/*
 * Removes or settles what is left once an account's binding is gone: config records, stored
 * results, open jobs and spool entries. The functions share no state and hand nothing to each
 * other; each compares stored data with the bound accounts or with the queue. Failures are logged
 * and not returned, and whatever could not be read or changed stays as it was. Where a decision
 * rests on data that could not be read, nothing is deleted or failed.
 */
#include "proxy_core/engine/cleanups.hpp"

#include <system_error>

#include <fmt/format.h>

#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"

namespace proxy_core::engine {

using event_log::EventLevel;

namespace {

// An id that is present but empty counts as no account, the same as a missing one.
bool has_account(const std::optional<std::string>& tenant_id) { return tenant_id && !tenant_id->empty(); }

}  // namespace

void drop_bindings_without_tokens(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                                  const BoundTenants& bound) {
    // With no bound account at all, every record not waiting for activation would count as a
    // remnant, so an empty set removes nothing.
    if (bound.empty()) return;
    // A record that waits for a new activation has no tokens on purpose: it is an account, and its
    // jobs and results stay with it.
    auto remnant = [&](const records::TenantRecord& t) {
        return !bound.contains(t.tenant_id) && !t.awaiting_reactivation;
    };
    const std::size_t before = tenants.size();
    std::erase_if(tenants, remnant);
    const std::size_t removed = before - tenants.size();
    if (removed == 0) return;
    // The same test runs on the file's own list instead of writing the trimmed memory list over
    // it. If the write fails, the records are gone from memory but remain in the file.
    auto written =
        config_store::update(store, [&](records::ConfigFile& file) { std::erase_if(file.tenants, remnant); });
    if (!written) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Bindungs-Reste konnten nicht dauerhaft entfernt werden: {}",
                                                written.error().display()));
    }
    VELMOR_LOG_INFO(kLogTarget, "Bindungs-Reste ohne Tokens entfernt", {"count", removed});
}

// Each pending result is either skipped because its account is bound, or counted once as rebound
// or unassignable. Five rows, one bound, two with a lost account, one with a single candidate and
// one with two candidates, give rebound 1 and unassignable 3.
void rebind_unbound_results(queue::Queue& queue, const DeviceMap& devices,
                            const std::vector<records::TenantRecord>& tenants, const BoundTenants& bound,
                            event_log::EventLog& events) {
    if (bound.empty()) return;
    auto rows = queue.pending_results();
    if (!rows) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Ergebnisse ohne Bindung konnten nicht gelesen werden: {}",
                                                rows.error().display()));
        return;
    }
    std::uint64_t rebound = 0;
    std::uint64_t unassignable = 0;
    for (const auto& row : *rows) {
        if (row.tenant_id && bound.contains(*row.tenant_id)) continue;
        // A result stored under an account, or tied to a job, is that practice's patient data: it
        // is never handed to another account, whatever became of its own. Only a result that
        // never had an account may go to the one account that shares its device.
        if (has_account(row.tenant_id) || row.job_uuid) {
            ++unassignable;
            continue;
        }
        auto device = devices.find(row.device_id);
        const auto candidates =
            accounts_for_device(device == devices.end() ? nullptr : &device->second, tenants, bound);
        // No candidate and several candidates end alike: the result stays unassigned, since
        // choosing among accounts would be a guess.
        if (candidates.size() != 1) {
            ++unassignable;
            continue;
        }
        auto changed = queue.set_result_tenant(row.uuid, candidates.front());
        if (!changed) {
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("Ergebnis konnte nicht neu zugeordnet werden: {}", changed.error().display()),
                            {"result_id", row.uuid.to_string()});
            ++unassignable;
        } else if (*changed) {
            ++rebound;
        } else {
            // The call succeeded but reported no change, so the row must not count as rebound.
            ++unassignable;
        }
    }
    if (rebound > 0) {
        VELMOR_LOG_INFO(kLogTarget, "Ergebnisse ohne Bindung neu zugeordnet", {"count", rebound});
        events.push(EventLevel::Info, "results_rebound",
                    fmt::format("Ergebnisse ohne Account neu zugeordnet: {}", rebound));
    }
    if (unassignable > 0) {
        VELMOR_LOG_WARN(kLogTarget, "Ergebnisse ohne eindeutigen Account nicht zuordenbar", {"count", unassignable});
        events.push(EventLevel::Warn, "results_unassignable",
                    fmt::format("Ergebnisse ohne eindeutigen Account nicht zuordenbar: {}", unassignable));
    }
}

void close_jobs_without_binding(queue::Queue& queue, const KnownBindings& bound, event_log::EventLog& events,
                                std::int64_t now) {
    // An unreadable set must not pass for an empty one, or every open job would look unbound. A
    // set that was read and is empty does go on to the queue, unlike in the two functions above.
    if (!bound) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Offene Aufträge nicht geprüft, Bindungen nicht lesbar: {}",
                                                bound.error().display()));
        return;
    }
    const auto linked = bound_list(*bound);
    auto failed = queue.fail_unbound_jobs(linked, kUnboundJobError, now);
    if (!failed) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Aufträge ohne Bindung konnten nicht abgeschlossen werden: {}",
                                                failed.error().display()));
        return;
    }
    if (*failed == 0) return;
    VELMOR_LOG_INFO(kLogTarget, "Offene Aufträge ohne Bindung abgeschlossen", {"count", *failed});
    events.push(EventLevel::Warn, "jobs_without_binding_failed",
                fmt::format("Aufträge ohne Account abgeschlossen: {}", *failed));
}

void sweep_spool_orphans(queue::Queue& queue, const std::filesystem::path& spool_dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(spool_dir, ec);
    if (ec) return;
    // Listed first and removed after, so that the removals never disturb the listing.
    std::vector<std::filesystem::path> entries;
    // A failed increment ends the loop; the entries collected until then are still handled.
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        entries.push_back(it->path());
    }
    for (const auto& entry : entries) {
        const auto id = util::Uuid::parse(util::path_to_utf8(entry.filename()));
        // Only names that parse as a result's UUID are candidates; anything else in the folder
        // stays.
        if (!id) continue;
        auto exists = queue.result_exists(*id);
        // Deletion needs a definite no from the queue, so a failed lookup keeps the entry.
        if (!exists) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("result_exists Fehler: {}", exists.error().display()));
            continue;
        }
        if (*exists) continue;
        VELMOR_LOG_DEBUG(kLogTarget, "Spool-Waise gefunden, wird gelöscht");
        // Each removal has its own error code, so one failure neither throws nor stops the rest.
        std::error_code removed;
        std::filesystem::remove_all(entry, removed);
        if (removed) {
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Spool-Waise konnte nicht gelöscht werden: {}", removed.message()));
        }
    }
}

}  // namespace proxy_core::engine
