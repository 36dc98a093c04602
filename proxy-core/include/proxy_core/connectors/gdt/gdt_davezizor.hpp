// The GDT connector: one object for every GDT device (kind "gdt", supports orders and cancel).
//
// - config_schema: the nine fields of settings.hpp; validate_config: validate_settings, every
//   refusal as DavezizorError::Config.
// - start_exam: the request record 6302 at export_dir/dateiname (submit_exam_order), debug line
//   "6302 geschrieben".
// - cancel_exam: cancel_request with the job's payload (Config when the settings do not parse);
//   debug lines "6302-Datei gelöscht (Cancel)", "Cancel: 6302-Datei nicht mehr vorhanden (ok)" or,
//   when the file there is not this job's, "Cancel: 6302-Datei stammt nicht von diesem Job, bleibt
//   liegen".
// - run: at every start of the device's run (every engine start, also a restart inside the running
//   program), restore_hidden_requests and clear_disposals for the device, then run_loop with the
//   spool directory and the run options the object was made with.
// The file work of start_exam, cancel_exam and the restore at the start of run runs on the
// process-wide blocking pool (async::run_blocking), never on the event-loop threads. An aborted
// caller ends at once, start_exam and cancel_exam with Io (operation_canceled); the step already
// running completes on the pool, so a request is written whole and recorded in the ledger, or not
// at all.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "proxy_core/connectors/davezizor.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"

namespace proxy_core::connectors::gdt {

class GdtDavezizor final : public Davezizor {
public:
    // `ledger` (not owned) defaults to the process-wide one, so that it outlasts the connector
    // objects of engine restarts. What the request side did goes to the process-wide logger as
    // debug lines (target proxy_core::connectors::gdt, field job_id). The ledger must outlive a
    // request step that an abort left running. `ops` fill the request files.
    // `run_options` are the run loop's seams (left at their defaults by the program).
    explicit GdtDavezizor(std::filesystem::path spool_dir, RequestLedger* ledger = &process_request_ledger(),
                          FileOps ops = system_file_ops(), RunOptions run_options = {});

    std::string_view kind() const override;
    records::Capabilities capabilities() const override;
    std::vector<records::SchemaField> config_schema() const override;
    asio::awaitable<std::expected<void, connectors::DavezizorError>> validate_config(
        records::DeviceConfig device) override;
    asio::awaitable<std::expected<void, connectors::DavezizorError>> start_exam(ExamJob job,
                                                                                records::DeviceConfig device) override;
    asio::awaitable<std::expected<void, connectors::DavezizorError>> cancel_exam(CancelJob job,
                                                                                 records::DeviceConfig device) override;
    asio::awaitable<std::expected<void, connectors::DavezizorError>> run(
        records::DeviceConfig device, async::Sender<connectors::DeviceResult> results) override;

    const std::filesystem::path& spool_dir() const { return spool_dir_; }

private:
    void debug(std::string_view message, const util::Uuid& job_id) const;

    std::filesystem::path spool_dir_;
    RequestLedger* ledger_;
    FileOps ops_;
    RunOptions run_options_;
};

}  // namespace proxy_core::connectors::gdt
