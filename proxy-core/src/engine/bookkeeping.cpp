#include "proxy_core/engine/bookkeeping.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "proxy_core/json/utf8.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::engine {

using records::JobStatus;

void DispatchTimes::opened(const util::Uuid& job, Instant at) {
    std::lock_guard lock(mutex_);
    at_[job] = at;
}

void DispatchTimes::closed(const util::Uuid& job) {
    std::lock_guard lock(mutex_);
    at_.erase(job);
}

std::optional<DispatchTimes::Instant> DispatchTimes::get(const util::Uuid& job) const {
    std::lock_guard lock(mutex_);
    auto it = at_.find(job);
    if (it == at_.end()) return std::nullopt;
    return it->second;
}

std::size_t DispatchTimes::size() const {
    std::lock_guard lock(mutex_);
    return at_.size();
}

bool is_open_status(JobStatus status) {
    return status == JobStatus::Received || status == JobStatus::SentToDevice || status == JobStatus::AwaitingResult;
}

namespace {

// Whether the database refused the write for a while only (a full disk, a lock held too long, a
// failed write), so that it may take it later; a missing job stays missing.
bool worth_again(const queue::QueueError& error) {
    if (error.kind() != queue::QueueError::Sqlite) return false;
    const int primary = error.sqlite_code() & 0xff;
    return primary == SQLITE_FULL || primary == SQLITE_BUSY || primary == SQLITE_LOCKED || primary == SQLITE_IOERR;
}

// One kept change written again; false when the database still refuses it (then it stays kept).
bool write_again(queue::Queue& queue, UnbookedStatuses::Entry& entry) {
    if (!entry.status_stored) {
        std::optional<std::string_view> text;
        if (entry.error) text = *entry.error;
        auto updated = queue.update_job_status(entry.job_id, entry.status, text, entry.at);
        if (!updated) {
            // Gone meanwhile (its account removed): nothing left to report either.
            return !worth_again(updated.error());
        }
        entry.status_stored = true;
    }
    auto queued = queue.enqueue_status(entry.job_id, entry.status, entry.at, entry.tenant_id);
    return queued || !worth_again(queued.error());
}

// With the lock held: the kept changes, oldest first, until one is still refused. Whether none is
// left.
bool rebook_locked(queue::Queue& queue, UnbookedStatuses& unbooked) {
    std::size_t done = 0;
    while (done < unbooked.entries.size() && write_again(queue, unbooked.entries[done])) ++done;
    unbooked.entries.erase(unbooked.entries.begin(), unbooked.entries.begin() + static_cast<std::ptrdiff_t>(done));
    if (done > 0) VELMOR_LOG_INFO(kLogTarget, fmt::format("{} Statusänderung(en) nachgetragen", done));
    return unbooked.entries.empty();
}

void warn_unqueued(const util::Uuid& job_id, const queue::QueueError& error) {
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Statusmeldung für Job {} konnte nicht eingereiht werden: {}",
                                            job_id.to_string(), error.display()));
}

}  // namespace

void rebook(const JobBook& book) {
    std::lock_guard lock(book.unbooked->mutex);
    if (!book.unbooked->entries.empty()) rebook_locked(*book.queue, *book.unbooked);
}

void store_status_message(const JobBook& book, std::int64_t now, std::string_view tenant_id, const util::Uuid& job_id,
                          JobStatus status) {
    UnbookedStatuses& unbooked = *book.unbooked;
    std::lock_guard lock(unbooked.mutex);
    UnbookedStatuses::Entry entry{std::string(tenant_id), job_id, status, std::nullopt, now, true};
    if (!rebook_locked(*book.queue, unbooked)) {
        unbooked.entries.push_back(std::move(entry));  // behind the kept ones, in its order
        return;
    }
    if (auto queued = book.queue->enqueue_status(job_id, status, now, tenant_id); !queued) {
        warn_unqueued(job_id, queued.error());
        if (worth_again(queued.error())) unbooked.entries.push_back(std::move(entry));
    }
}

void store_job_status(const JobBook& book, std::string_view tenant_id, const util::Uuid& job_id, JobStatus status,
                      const std::optional<std::string>& error) {
    const std::int64_t now = book.clock->unix_seconds();
    if (is_open_status(status)) {
        book.dispatch->opened(job_id, book.clock->monotonic());
    } else {
        book.dispatch->closed(job_id);
    }
    UnbookedStatuses& unbooked = *book.unbooked;
    std::lock_guard lock(unbooked.mutex);
    UnbookedStatuses::Entry entry{std::string(tenant_id), job_id, status, error, now, false};
    if (!rebook_locked(*book.queue, unbooked)) {
        unbooked.entries.push_back(std::move(entry));
        return;
    }
    std::optional<std::string_view> text;
    if (error) text = *error;
    if (auto updated = book.queue->update_job_status(job_id, status, text, now); !updated) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Status für Job {} konnte nicht gesetzt werden: {}",
                                                job_id.to_string(), updated.error().display()));
        if (worth_again(updated.error())) {
            unbooked.entries.push_back(std::move(entry));
            return;
        }
    }
    entry.status_stored = true;
    if (auto queued = book.queue->enqueue_status(job_id, status, now, tenant_id); !queued) {
        warn_unqueued(job_id, queued.error());
        if (worth_again(queued.error())) unbooked.entries.push_back(std::move(entry));
    }
}

namespace {

void wake_status(const LinkControls& links, std::string_view tenant_id) {
    if (auto it = links.find(tenant_id); it != links.end()) {
        async::WakeSignal wake = it->second.status_wake;  // copies share the one signal
        wake.notify();
    }
}

}  // namespace

asio::awaitable<void> set_job_status(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                     util::Uuid job_id, JobStatus status, std::optional<std::string> error) {
    // The blocking part owns copies of everything it touches: an aborted caller leaves it running.
    // Named, not a temporary of the co_await expression: g++ 12 mishandles the destruction of
    // such temporaries that own resources.
    auto blocking_work = [book, tenant_id, job_id, status, error] {
        store_job_status(book, tenant_id, job_id, status, error);
    };
    co_await async::run_blocking(*book.pool, std::move(blocking_work));
    wake_status(links, tenant_id);
}

asio::awaitable<void> queue_status_message(const JobBook& book, const LinkControls& links, std::string tenant_id,
                                           util::Uuid job_id, JobStatus status) {
    auto blocking_work2 = [book, now = book.clock->unix_seconds(), tenant_id, job_id, status] {
        store_status_message(book, now, tenant_id, job_id, status);
    };
    co_await async::run_blocking(*book.pool, std::move(blocking_work2));
    wake_status(links, tenant_id);
}

namespace {

records::TenantRecord* first_record(std::vector<records::TenantRecord>& tenants, std::string_view tenant_id) {
    for (auto& tenant : tenants) {
        if (tenant.tenant_id == tenant_id) return &tenant;
    }
    return nullptr;
}

}  // namespace

void persist_cloud_info(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                        std::string_view tenant_id, const records::BindingIdentity& identity, std::int64_t now) {
    if (auto* record = first_record(tenants, tenant_id)) records::merge_identity(*record, identity, now);
    auto written = config_store::update(store, [&](records::ConfigFile& file) {
        if (auto* record = first_record(file.tenants, tenant_id)) records::merge_identity(*record, identity, now);
    });
    if (!written) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Cloud-Auskunft konnte nicht gespeichert werden: {}", written.error().display()),
                        {"tenant_id", tenant_id});
    }
}

void persist_last_seen(const config_store::ConfigStore& store, std::vector<records::TenantRecord>& tenants,
                       std::string_view tenant_id, std::optional<std::int64_t> last_seen_at) {
    if (auto* record = first_record(tenants, tenant_id)) record->last_seen_at = last_seen_at;
    auto written = config_store::update(store, [&](records::ConfigFile& file) {
        if (auto* record = first_record(file.tenants, tenant_id)) record->last_seen_at = last_seen_at;
    });
    if (!written) {
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Letzter Kontakt konnte nicht gespeichert werden: {}", written.error().display()),
                        {"tenant_id", tenant_id});
    }
}

void refresh_hello_payload(HelloPayloads& payloads, const std::vector<records::TenantRecord>& tenants,
                           const std::vector<EngineDevice>& devices, std::string_view app_version,
                           std::uint64_t default_poll, const std::string& tenant_id) {
    std::optional<std::string> company;
    for (const auto& tenant : tenants) {
        if (tenant.tenant_id == tenant_id) {
            company = tenant.company_uuid;
            break;
        }
    }
    payloads.rebuild(tenant_id, default_poll, [&](std::uint64_t poll) {
        return build_hello_payload(devices, company, app_version, poll);
    });
}

void handle_rejected_attachments(std::string_view tenant_id, queue::Queue& queue, event_log::EventLog& events,
                                 const util::Uuid& result_id, const std::vector<records::SkippedFile>& skipped) {
    std::vector<std::filesystem::path> removable;
    if (auto taken = queue.apply_rejected_attachments(result_id, skipped)) {
        removable = std::move(*taken);
    } else {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Upload-Worker: abgelehnte Anhänge von {} nicht vermerkt: {}",
                                                result_id.to_string(), taken.error().display()));
    }
    for (const auto& entry : skipped) {
        VELMOR_LOG_WARN(kLogTarget, "Anhang von der Cloud nicht übernommen", {"result_uuid", result_id.to_string()},
                        {"datei", entry.file}, {"grund", entry.reason});
        events.push_for_tenant(tenant_id, records::EventLevel::Warn, "result_file_rejected",
                               fmt::format("Anhang nicht übernommen: {} ({})", entry.file, entry.reason));
    }
    for (const auto& path : removable) {
        std::error_code ec;
        if (!std::filesystem::remove(path, ec) || ec) {
            // A copy that is already gone is reported like any other failure: the spool should hold it.
            const std::string text =
                ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Abgelehnter Anhang nicht löschbar: {}", text),
                            {"result_uuid", result_id.to_string()});
        }
    }
}


std::string error_text_of_body(std::uint16_t status, std::string_view body) {
    const auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_object()) {
        auto it = parsed.find("error");
        if (it != parsed.end() && it->is_string()) return it->get<std::string>();
    }
    return fmt::format("HTTP {}", status);
}

std::optional<std::string> owned_text(const std::optional<std::string_view>& text) {
    if (!text) return std::nullopt;
    for (std::size_t i = 0; i < text->size();) {
        // A byte that starts no valid sequence decodes as U+FFFD, which is not white space.
        if (!proxy_core::json::is_unicode_space(proxy_core::json::next_code_point(*text, i))) return std::string(*text);
    }
    return std::nullopt;
}

}  // namespace proxy_core::engine
