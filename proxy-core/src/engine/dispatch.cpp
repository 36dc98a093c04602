#include "proxy_core/engine/dispatch.hpp"

#include <algorithm>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"
#include "proxy_core/engine/flows.hpp"
#include "proxy_core/engine/retry.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::engine {

using connectors::DavezizorError;
using records::JobStatus;
using WriteResult = std::expected<void, DavezizorError>;

namespace {

// The dispatch's lines stand in the span "job.dispatch". A span belongs to its thread, so each
// stretch between two suspensions enters it anew.
log::Span dispatch_span() { return log::Span(log::Level::Info, kLogTarget, "job.dispatch"); }

const records::TenantRecord* first_record(const std::vector<records::TenantRecord>& tenants,
                                          std::string_view tenant_id) {
    for (const auto& tenant : tenants) {
        if (tenant.tenant_id == tenant_id) return &tenant;
    }
    return nullptr;
}

bool lists(const std::vector<std::string>& list, std::string_view value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// The connector's own coroutine runs on the blocking pool: the GDT connector writes its request
// file inside it.
asio::awaitable<WriteResult> start_exam_of(std::shared_ptr<connectors::Davezizor> connector, connectors::ExamJob job,
                                           records::DeviceConfig device) {
    auto started = connector->start_exam(job, device);
    WriteResult result = co_await std::move(started);
    co_return result;
}

asio::awaitable<void> fail(MainLoopContext& ctx, const std::string& tenant_id, const util::Uuid& job_id,
                           std::string error) {
    {
        auto step = set_job_status(ctx.book, ctx.links, tenant_id, job_id, JobStatus::Failed, std::move(error));
        co_await std::move(step);
    }
}

// A write that failed for another reason than a taken name: the job's request may still lie whole
// under its hidden name (its move failed while its intent named it). Once the job's `failed` is
// stored, its intent went with it and the hidden request goes too; kept for later instead, the
// intent still names it, and it stays for the next start to decide.
asio::awaitable<void> fail_written(MainLoopContext& ctx, const std::string& tenant_id, const util::Uuid& job_id,
                                   std::string error,
                                   std::expected<connectors::gdt::PreparedRequest, DavezizorError> request) {
    queue::StatusBooking step;
    step.changes.push_back(
        queue::StatusChange{job_id, JobStatus::Failed, std::move(error), ctx.book.clock->unix_seconds(), tenant_id});
    auto blocking_work = [book = ctx.book, step = std::move(step), job_id, request = std::move(request)]() mutable {
        if (store_step(book, std::move(step)) != Booked::Stored || !request) return;
        auto removed = connectors::gdt::remove_job_temp(job_id, *request);
        if (!removed) {
            auto span = dispatch_span();
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Liegengebliebene Anfrage von Job {} nicht entfernt: {}",
                                                    job_id.to_string(), removed.error().display()));
        }
    };
    co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    wake_status(ctx.links, tenant_id);
}

// Both changes of a delivered request are one step: a kill between them would leave a lab request
// at `sent_to_device` although it expects no result.
asio::awaitable<void> delivered(MainLoopContext& ctx, const std::string& tenant_id, const util::Uuid& job_id,
                                JobStatus then) {
    auto step = set_job_statuses(ctx.book, ctx.links, tenant_id, job_id, {JobStatus::SentToDevice, then});
    co_await std::move(step);
}

// The engine's part of bringing a job's request to its device exactly once (DispatchSteps): the
// intent is stored once the request lies whole under its hidden name, and removed again when the
// name turns out to be taken. Both run on the blocking pool inside the connector's step; they own
// copies of what they touch, as the step may outlive an aborted caller.
connectors::DispatchSteps dispatch_steps(const MainLoopContext& ctx, const util::Uuid& job_id,
                                         const std::string& device_id, bool intent_stored) {
    connectors::DispatchSteps steps;
    steps.intent_stored = intent_stored;
    steps.store_intent = [queue = ctx.book.queue, job_id, device_id, now = ctx.book.clock->unix_seconds()] {
        auto noted = queue->note_dispatch_intent(job_id, device_id, now);
        if (noted) return true;
        auto span = dispatch_span();
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Versand von Job {} nicht vermerkt, später erneut: {}",
                                                job_id.to_string(), noted.error().display()));
        return false;
    };
    steps.drop_intent = [queue = ctx.book.queue, job_id] {
        auto dropped = queue->drop_dispatch_intent(job_id);
        if (dropped) return true;
        auto span = dispatch_span();
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Versandvermerk von Job {} nicht entfernt: {}", job_id.to_string(),
                                                dropped.error().display()));
        return false;
    };
    return steps;
}

asio::awaitable<void> busy(MainLoopContext& ctx, const std::string& tenant_id, const util::Uuid& job_id,
                           const std::string& device_id, std::string payload_json) {
    auto step = retry_after_busy_delay(ctx, RetryMessage{tenant_id, std::move(payload_json), job_id}, device_id);
    (void)co_await std::move(step);
}

// The device a job's stored intent names: its request lies there, whole under its hidden name or
// moved into place. None when no intent is stored.
using Intent = std::optional<std::string>;

bool awaits_reactivation(const MainLoopContext& ctx, std::string_view tenant_id) {
    const auto* record = first_record(ctx.tenants, tenant_id);
    return record != nullptr && record->awaiting_reactivation;
}

}  // namespace

std::optional<records::DeviceConfig> lab_request_target(const MainLoopContext& ctx, std::string_view tenant_id) {
    const auto* record = first_record(ctx.tenants, tenant_id);
    if (record == nullptr) return std::nullopt;
    auto device_of = [&](const std::string& id) -> const records::DeviceConfig* {
        auto it = ctx.devices_by_id.find(id);
        return it == ctx.devices_by_id.end() ? nullptr : &it->second.config;
    };
    if (ctx.tenants.size() == 1) {
        if (!record->lab_request_device_id) return std::nullopt;
        const auto* device = device_of(*record->lab_request_device_id);
        if (device == nullptr) return std::nullopt;
        return *device;
    }
    if (!record->company_uuid) return std::nullopt;
    // Several bindings may belong to one account: the first of them that names a target decides.
    for (const auto& other : ctx.tenants) {
        if (other.company_uuid != record->company_uuid || !other.lab_request_device_id) continue;
        const auto* device = device_of(*other.lab_request_device_id);
        if (device == nullptr || !lists(device->shared_with, *record->company_uuid)) return std::nullopt;
        return *device;
    }
    return std::nullopt;
}

asio::awaitable<bool> admit_job(MainLoopContext& ctx, std::string tenant_id, std::string device_id, util::Uuid job_id) {
    const auto* record = first_record(ctx.tenants, tenant_id);
    const std::optional<std::string> identity = record ? record->company_uuid : std::nullopt;
    auto device = ctx.devices_by_id.find(device_id);
    const bool configured = device != ctx.devices_by_id.end();
    if (ctx.tenants.size() == 1) {
        if (!identity && !ctx.identity_noticed->exchange(true) && ctx.event_log) {
            ctx.event_log->push_for_tenant(tenant_id, event_log::EventLevel::Info, "binding_identity_unknown_single",
                                           "Account dieser Bindung noch unbekannt, Gerätefreigabe wird nicht geprüft");
        }
        // A lone account rarely fills in the sharing lists, so a list that names nobody serves it;
        // one that names only other practices does not (as for the device's results).
        const bool others_only = identity && configured && !device->second.config.shared_with.empty() &&
                                 !lists(device->second.config.shared_with, *identity);
        if (!others_only) co_return true;
    } else if (!identity) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Job {} abgelehnt: Account der Bindung unbekannt", job_id.to_string()),
                        {"tenant_id", tenant_id});
        {
            auto step = fail(ctx, tenant_id, job_id, std::string(kErrorIdentityUnknown));
            co_await std::move(step);
        }
        if (ctx.event_log) {
            ctx.event_log->push_for_tenant(tenant_id, event_log::EventLevel::Warn, "binding_identity_unknown",
                                           "Auftrag abgelehnt: Account dieser Bindung ist noch unbekannt");
        }
        co_return false;
    }
    if (!configured) co_return true;  // the dispatch fails it as unknown
    if (lists(device->second.config.shared_with, *identity)) co_return true;
    VELMOR_LOG_WARN(kLogTarget, fmt::format("Job {} abgelehnt: Gerät nicht freigegeben", job_id.to_string()),
                    {"tenant_id", tenant_id});
    {
        auto step = fail(ctx, tenant_id, job_id, std::string(kErrorNotShared));
        co_await std::move(step);
    }
    if (ctx.event_log) {
        ctx.event_log->push_for_tenant(
            tenant_id, event_log::EventLevel::Warn, "job_device_not_shared",
            fmt::format("Auftrag abgelehnt: Gerät \u201E{}\" ist diesem Account nicht freigegeben",
                        device->second.config.name));
    }
    co_return false;
}

namespace {

// A job the dispatch cannot carry out: the warning, then its `failed` with the error the cloud reads.
asio::awaitable<void> refuse(MainLoopContext& ctx, const std::string& tenant_id, const util::Uuid& job_id,
                             std::string warning, std::string error) {
    {
        auto span = dispatch_span();
        VELMOR_LOG_WARN(kLogTarget, std::move(warning));
    }
    auto step = fail(ctx, tenant_id, job_id, std::move(error));
    co_await std::move(step);
}

// A lab request goes to the account's lab request target as a GDT file and asks for no result:
// delivered, it is done. Busy, it is tried again later; failed otherwise. A request whose intent is
// stored lies at the device its intent names (whole under its hidden name, or moved into place),
// whatever the account's target or its sharing says now: it is finished there.
asio::awaitable<void> dispatch_lab_request(MainLoopContext& ctx, const util::Uuid& job_id, const std::string& tenant_id,
                                           std::string payload_json, const records::GdtFileOrder& order,
                                           const Intent& intent) {
    const std::string job = job_id.to_string();
    std::optional<records::DeviceConfig> target;
    if (intent) {
        if (auto device = ctx.devices_by_id.find(*intent); device != ctx.devices_by_id.end())
            target = device->second.config;
    } else {
        target = lab_request_target(ctx, tenant_id);
    }
    if (!target) {
        {
            auto span = dispatch_span();
            VELMOR_LOG_WARN(kLogTarget, fmt::format("Job {} ohne Zielgerät für Laboranfragen", job),
                            {"tenant_id", tenant_id});
        }
        auto step = fail(ctx, tenant_id, job_id, std::string(kErrorNoLabTarget));
        co_await std::move(step);
        co_return;
    }
    auto blocking_work = [job_id, device = *target, file = order.file,
                          steps = dispatch_steps(ctx, job_id, target->id, intent.has_value())] {
        return connectors::gdt::write_gdt_file(job_id, device, file, steps);
    };
    auto written = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    if (!written) co_return;  // the loop is being torn down
    if (*written) {
        {
            auto span = dispatch_span();
            VELMOR_LOG_DEBUG(kLogTarget, "Laboranfrage geschrieben", {"job_id", log::plain(job)});
        }
        auto step = delivered(ctx, tenant_id, job_id, JobStatus::ResultProcessed);
        co_await std::move(step);
    } else if (written->error().is_busy()) {
        {
            auto span = dispatch_span();
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Laboranfrage-Ziel busy für Job {}", job));
        }
        auto step = busy(ctx, tenant_id, job_id, target->id, std::move(payload_json));
        co_await std::move(step);
    } else {
        const std::string text = written->error().display();
        {
            auto span = dispatch_span();
            VELMOR_LOG_WARN(kLogTarget,
                            fmt::format("Laboranfrage für Job {} konnte nicht geschrieben werden: {}", job, text));
        }
        auto step = fail_written(ctx, tenant_id, job_id, text, connectors::gdt::prepare_gdt_file(*target, order.file));
        co_await std::move(step);
    }
}

// An exam goes to its own device through the device's connector and waits there for its result.
// An unknown device or one without a connector fails the job; busy, it is tried again later.
asio::awaitable<void> dispatch_exam(MainLoopContext& ctx, const util::Uuid& job_id, const std::string& tenant_id,
                                    std::string payload_json, const records::ExamOrder& order, const Intent& intent) {
    const std::string job = job_id.to_string();
    auto device = ctx.devices_by_id.find(order.device_id);
    if (device == ctx.devices_by_id.end()) {
        auto step = refuse(ctx, tenant_id, job_id, fmt::format("Unbekannte device_id: {}", order.device_id),
                           std::string(kErrorUnknownDevice));
        co_await std::move(step);
        co_return;
    }
    auto connector = ctx.registry ? ctx.registry->get(device->second.config.connector) : nullptr;
    if (!connector) {
        auto step = refuse(ctx, tenant_id, job_id, fmt::format("Kein Davezizor für Gerät {}", order.device_id),
                           std::string(kErrorNoConnector));
        co_await std::move(step);
        co_return;
    }
    const records::DeviceConfig config = device->second.config;
    connectors::ExamJob exam{job_id, order, dispatch_steps(ctx, job_id, config.id, intent.has_value())};
    auto on_pool = asio::co_spawn(ctx.book.pool->executor(), start_exam_of(connector, std::move(exam), config),
                                  asio::use_awaitable);
    const WriteResult started = co_await std::move(on_pool);
    if (started) {
        auto step = delivered(ctx, tenant_id, job_id, JobStatus::AwaitingResult);
        co_await std::move(step);
    } else if (started.error().is_busy()) {
        {
            auto span = dispatch_span();
            VELMOR_LOG_DEBUG(kLogTarget, fmt::format("Davezizor busy für Job {}", job));
        }
        auto step = busy(ctx, tenant_id, job_id, order.device_id, std::move(payload_json));
        co_await std::move(step);
    } else {
        const std::string text = started.error().display();
        {
            auto span = dispatch_span();
            VELMOR_LOG_WARN(kLogTarget, fmt::format("start_exam fehlgeschlagen für Job {}: {}", job, text));
        }
        // The request's place as the GDT connector, the one that writes under hidden names, has it.
        auto step = fail_written(ctx, tenant_id, job_id, text, connectors::gdt::prepare_exam_request(order, config));
        co_await std::move(step);
    }
}

// A job's payload decides its road: refused when it cannot be carried out, a lab request, or an exam.
asio::awaitable<void> dispatch_job(MainLoopContext& ctx, util::Uuid job_id, std::string tenant_id,
                                   std::string payload_json, records::JobPayload payload, Intent intent) {
    if (const auto* invalid = std::get_if<records::Invalid>(&payload)) {
        auto step =
            refuse(ctx, tenant_id, job_id,
                   fmt::format("Job {} hat einen nicht ausführbaren Payload: {}", job_id.to_string(), invalid->reason),
                   invalid->reason);
        co_await std::move(step);
    } else if (const auto* lab = std::get_if<records::GdtFileOrder>(&payload)) {
        auto step = dispatch_lab_request(ctx, job_id, tenant_id, std::move(payload_json), *lab, intent);
        co_await std::move(step);
    } else {
        auto step = dispatch_exam(ctx, job_id, tenant_id, std::move(payload_json),
                                  std::get<records::ExamOrder>(payload), intent);
        co_await std::move(step);
    }
}

}  // namespace

asio::awaitable<void> write_lab_request(MainLoopContext& ctx, util::Uuid job_id, std::string tenant_id,
                                        std::string payload_json, records::JobPayload payload) {
    auto step =
        dispatch_job(ctx, job_id, std::move(tenant_id), std::move(payload_json), std::move(payload), std::nullopt);
    co_await std::move(step);
}

asio::awaitable<void> retry_job(MainLoopContext& ctx, RetryMessage message) {
    if (message.kind == RetryMessage::Kind::Cancel) {
        auto step = retry_cancel(ctx, message.job_id);
        co_await std::move(step);
        co_return;
    }
    // Without its link the account cannot learn whether its cloud still wants the job: it waits, as
    // at the start-up, for the start that follows the account's new activation. No timer goes on.
    if (awaits_reactivation(ctx, message.tenant_id)) {
        VELMOR_LOG_INFO(
            kLogTarget,
            fmt::format("Job {} wartet auf die Neu-Aktivierung seines Accounts", message.job_id.to_string()),
            {"tenant_id", message.tenant_id});
        co_return;
    }
    struct Stored {
        std::expected<std::optional<queue::JobRow>, queue::QueueError> row;
        std::optional<JobStatus> kept;
        std::expected<Intent, queue::QueueError> intent;
    };
    auto blocking_work = [book = ctx.book, id = message.job_id] {
        return Stored{book.queue->job_by_uuid(id), kept_status(book, id), book.queue->dispatch_intent_device(id)};
    };
    auto stored = co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
    if (!stored || !stored->row || !*stored->row) co_return;
    // A change the database has not taken yet counts as made.
    const JobStatus status = stored->kept.value_or((*stored->row)->status);
    if (status != JobStatus::Received) co_return;  // sent, failed, timed out or cancelled meanwhile
    auto payload = records::parse_job_payload(message.payload_json);
    if (!payload) {
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Job {} payload konnte nicht geparst werden: {}",
                                                message.job_id.to_string(), payload.error().text()));
        co_return;
    }
    if (!stored->intent) {
        // Guessed either way, the request could reach the device twice or never: asked again later.
        VELMOR_LOG_WARN(kLogTarget, fmt::format("Versandvermerk von Job {} nicht lesbar, später erneut: {}",
                                                message.job_id.to_string(), stored->intent.error().display()));
        auto step =
            busy(ctx, message.tenant_id, message.job_id, (*stored->row)->device_id, std::move(message.payload_json));
        co_await std::move(step);
        co_return;
    }
    const Intent intent = std::move(*stored->intent);
    if (intent) {
        // A stored intent is a fact before any admission: the request was on its way when the
        // program ended (or its intent could not be removed), so it lies at the device already,
        // whole under its hidden name or moved into place. It is not written again (a second
        // request is a second examination), nor refused (the device performs it even if the
        // sharing was withdrawn meanwhile): the hidden request still there is moved into place,
        // and without one it reached the device before; either way the job is booked delivered.
        // Its result goes to this job's account or nowhere (routing.cpp).
        auto span = dispatch_span();
        VELMOR_LOG_INFO(kLogTarget, fmt::format("Job {} war im Versand, wird ohne neues Schreiben zugestellt",
                                                message.job_id.to_string()));
    } else {
        // Admitted again at every attempt to write, in this process: a refusal stored in another
        // transaction than the job's `received` may be missing (a kill between them, a disk that
        // refused the `failed`), and the device's sharing may have been withdrawn while the job
        // waited. Nothing is written for a refused job.
        auto admission = admit_job(ctx, message.tenant_id, (*stored->row)->device_id, message.job_id);
        if (!co_await std::move(admission)) co_return;
    }
    {
        auto step = dispatch_job(ctx, message.job_id, std::move(message.tenant_id), std::move(message.payload_json),
                                 std::move(*payload), intent);
        co_await std::move(step);
    }
}

asio::awaitable<void> clear_request_temps(MainLoopContext& ctx) {
    std::vector<connectors::gdt::GdtSettings> folders;
    for (const auto& [id, entry] : ctx.devices_by_id) {
        if (auto settings = connectors::gdt::parse_settings(entry.config.values))
            folders.push_back(std::move(*settings));
    }
    if (folders.empty()) co_return;
    auto blocking_work = [book = ctx.book, folders = std::move(folders)] {
        // A job still `received` (a kept change counted) waits for its request; every other job, and
        // one the queue does not know, has no use for it. One whose row cannot be read keeps it.
        auto decided = [&book](const util::Uuid& job) {
            auto row = book.queue->job_by_uuid(job);
            if (!row) return false;
            if (!*row) return true;
            return kept_status(book, job).value_or((*row)->status) != JobStatus::Received;
        };
        std::size_t removed = 0;
        for (const auto& settings : folders) {
            auto cleared = connectors::gdt::clear_request_temps(settings, decided);
            if (cleared) {
                removed += *cleared;
            } else {
                VELMOR_LOG_WARN(kLogTarget,
                                fmt::format("Liegengebliebene Anfragen nicht entfernt: {}", cleared.error().display()));
            }
        }
        if (removed > 0) VELMOR_LOG_INFO(kLogTarget, "Liegengebliebene Anfragen entfernt", {"anzahl", removed});
    };
    co_await async::run_blocking(*ctx.book.pool, std::move(blocking_work));
}

}  // namespace proxy_core::engine
