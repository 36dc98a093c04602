#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"

#include <utility>

#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/log/log.hpp"

namespace proxy_core::connectors::gdt {

using records::DavezizorError;

GdtDavezizor::GdtDavezizor(std::filesystem::path spool_dir, RequestLedger* ledger)
    : spool_dir_(std::move(spool_dir)), ledger_(ledger) {}

std::string_view GdtDavezizor::kind() const { return kKind; }

records::Capabilities GdtDavezizor::capabilities() const {
    return records::Capabilities{.supports_orders = true, .supports_cancel = true};
}

std::vector<records::SchemaField> GdtDavezizor::config_schema() const { return gdt::config_schema(); }

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::validate_config(records::DeviceConfig device) {
    if (auto ok = validate_settings(device); !ok) co_return std::unexpected(DavezizorError::config(std::move(ok.error())));
    co_return std::expected<void, DavezizorError>{};
}

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::start_exam(ExamJob job,
                                                                               records::DeviceConfig device) {
    auto written = submit_exam_order(job.id, job.order, device, *ledger_);
    if (!written) co_return std::unexpected(std::move(written.error()));
    debug("6302 geschrieben", job.id);
    co_return std::expected<void, DavezizorError>{};
}

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::cancel_exam(CancelJob job,
                                                                                records::DeviceConfig device) {
    auto outcome = cancel_request(job.id, job.payload, device, *ledger_);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    switch (*outcome) {
        case CancelOutcome::Deleted: debug("6302-Datei gelöscht (Cancel)", job.id); break;
        case CancelOutcome::Absent: debug("Cancel: 6302-Datei nicht mehr vorhanden (ok)", job.id); break;
        case CancelOutcome::NotOurs: debug("Cancel: 6302-Datei stammt nicht von diesem Job, bleibt liegen", job.id); break;
    }
    co_return std::expected<void, DavezizorError>{};
}

asio::awaitable<std::expected<void, DavezizorError>> GdtDavezizor::run(records::DeviceConfig device,
                                                                        async::Sender<connectors::DeviceResult> results) {
    // A request that a crash left hidden aside during a cancel goes back before the device runs
    // again. Best effort: what cannot be put back now stays hidden and is tried at the next start,
    // and the result side does not depend on the export directory.
    if (auto settings = parse_settings(device.values)) (void)restore_hidden_requests(*settings);
    co_return co_await run_loop(spool_dir_, std::move(device), std::move(results));
}

void GdtDavezizor::debug(std::string_view message, const util::Uuid& job_id) const {
    VELMOR_LOG_DEBUG(kLogTarget, message, {"job_id", log::plain(job_id.to_string())});
}

}  // namespace proxy_core::connectors::gdt
