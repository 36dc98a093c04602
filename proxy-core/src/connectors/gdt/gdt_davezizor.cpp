#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"

#include <system_error>
#include <utility>

#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/connectors/gdt/disposal.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::connectors::gdt {

using connectors::DavezizorError;

namespace {

// What an aborted caller gets while its file step goes on on the pool.
DavezizorError cancelled() { return DavezizorError::io(std::make_error_code(std::errc::operation_canceled)); }

}  // namespace

GdtDavezizor::GdtDavezizor(std::filesystem::path spool_dir, RequestLedger* ledger, FileOps ops, RunOptions run_options)
    : spool_dir_(std::move(spool_dir)), ledger_(ledger), ops_(std::move(ops)), run_options_(std::move(run_options)) {}

std::string_view GdtDavezizor::kind() const { return kKind; }

records::Capabilities GdtDavezizor::capabilities() const {
    return records::Capabilities{.supports_orders = true, .supports_cancel = true};
}

std::vector<records::SchemaField> GdtDavezizor::config_schema() const { return gdt::config_schema(); }

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::validate_config(records::DeviceConfig device) {
    if (auto ok = validate_settings(device); !ok)
        co_return std::unexpected(DavezizorError::config(std::move(ok.error())));
    co_return std::expected<void, DavezizorError>{};
}

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::start_exam(ExamJob job,
                                                                              records::DeviceConfig device) {
    // Everything by value: after an abort the step runs on without this coroutine.
    auto submit = [id = job.id, order = std::move(job.order), steps = std::move(job.dispatch),
                   device = std::move(device), ledger = ledger_,
                   ops = ops_] { return submit_exam_order(id, order, device, *ledger, steps, ops); };
    auto written = co_await async::run_blocking(std::move(submit));
    if (!written) co_return std::unexpected(cancelled());
    if (!*written) co_return std::unexpected(std::move(written->error()));
    debug("6302 geschrieben", job.id);
    co_return std::expected<void, DavezizorError>{};
}

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::cancel_exam(CancelJob job,
                                                                               records::DeviceConfig device) {
    auto withdraw = [id = job.id, payload = std::move(job.payload), device = std::move(device), ledger = ledger_] {
        return cancel_request(id, payload, device, *ledger);
    };
    auto done = co_await async::run_blocking(std::move(withdraw));
    if (!done) co_return std::unexpected(cancelled());
    auto& outcome = *done;
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    switch (*outcome) {
        case CancelOutcome::Deleted: debug("6302-Datei gelöscht (Cancel)", job.id); break;
        case CancelOutcome::Absent: debug("Cancel: 6302-Datei nicht mehr vorhanden (ok)", job.id); break;
        case CancelOutcome::NotOurs:
            debug("Cancel: 6302-Datei stammt nicht von diesem Job, bleibt liegen", job.id);
            break;
    }
    co_return std::expected<void, DavezizorError>{};
}

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::run(
    records::DeviceConfig device, async::Sender<connectors::DeviceResult> results) {
    // At every start of the device's run, also an engine restart inside the running program: a
    // request that a crash, or a failed way back, left hidden aside during a cancel goes back, and a
    // source file whose delete the program's end interrupted, in the import directory or in a
    // sub-folder of it, is deleted (or put back, when it is not the file that was read, or when it
    // is a result file, which the import then reads again and disposes of with what it still names)
    // before the watcher looks at the folder. Best effort: what cannot be
    // done now stays hidden and is tried at the next start, and neither side depends on the other.
    // An abort meanwhile reaches the run loop's first wait, which ends the run as usual.
    if (auto settings = parse_settings(device.values)) {
        auto clean_up = [settings = std::move(*settings), free_names = run_options_.import.free_names] {
            (void)restore_hidden_requests(settings);
            const ClearedDisposals cleared = clear_disposals(settings.import_dir, free_names);
            if (cleared.deleted + cleared.put_back > 0) {
                VELMOR_LOG_INFO(kLogTarget, "Unterbrochene Entsorgung von Quelldateien abgeschlossen",
                                {"geloescht", cleared.deleted}, {"zurueckgelegt", cleared.put_back});
            }
        };
        (void)co_await async::run_blocking(std::move(clean_up));
    }
    co_return co_await run_loop(spool_dir_, std::move(device), std::move(results), run_options_);
}

void GdtDavezizor::debug(std::string_view message, const util::Uuid& job_id) const {
    VELMOR_LOG_DEBUG(kLogTarget, message, {"job_id", log::plain(job_id.to_string())});
}

}  // namespace proxy_core::connectors::gdt
