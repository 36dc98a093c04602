// The engine's main loop: the one task that owns the job and result bookkeeping. It handles one
// input at a time, completely (its awaits included), so its handlers never run side by side.
//
// Contract:
// - Inputs: the stop signal, link events, device results (until that channel closes), retry
//   messages (its own channel, 64), and two interval ticks (time-out check and retention, first
//   tick at once, missed ticks skipped). Every pass draws the input to look at first at random; the
//   first ready one wins. Stop, or a closed link-event channel, ends the loop; a closed
//   device-result channel only removes that input.
// - Before the first pass: the status changes kept by an earlier engine are written, jobs still
//   `received` of the accounts that are not waiting for a new activation are admitted and written to
//   their device again (oldest first; one whose request was being written
//   when the program ended is brought to its end without a second request, see dispatch.hpp), the
//   hidden requests left of decided jobs are removed, then every account's pending results are
//   handed to its upload task.
// - Stop sequence: abort and await each connector task, then stop each account's link and upload
//   task (`join_cloud_link`), log "Engine beendet", drop everything.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "proxy_core/async/event.hpp"
#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/device_result.hpp"
#include "proxy_core/engine/accounts.hpp"
#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/engine/link_control.hpp"
#include "proxy_core/engine/link_status.hpp"
#include "proxy_core/engine/ports.hpp"
#include "proxy_core/engine/registry.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/records/config.hpp"
#include "proxy_core/util/jitter.hpp"

namespace proxy_core::engine {

// A job to write to its device again (after a busy device, or at start-up), or a job whose request
// is to be withdrawn again (its device's folder could not be reached at the cancel).
struct RetryMessage {
    enum class Kind { Write, Cancel };
    std::string tenant_id;
    std::string payload_json;
    util::Uuid job_id;
    Kind kind = Kind::Write;
};

struct DeviceEntry {
    records::DeviceConfig config;
    records::Capabilities capabilities;
};
using DeviceTable = std::map<std::string, DeviceEntry, std::less<>>;

struct MainLoopContext;

// What the loop does with each input. The engine fills in its handlers; tests replace them to watch
// the loop itself.
struct MainLoopHandlers {
    std::function<asio::awaitable<void>(MainLoopContext&, cloud::LinkEvent)> link_event;
    std::function<asio::awaitable<void>(MainLoopContext&, connectors::DeviceResult)> device_result;
    std::function<asio::awaitable<void>(MainLoopContext&, RetryMessage)> retry_job;
    std::function<asio::awaitable<void>(MainLoopContext&)> timeout_tick;
    std::function<asio::awaitable<void>(MainLoopContext&)> retention_tick;
};

// The handlers of this engine.
MainLoopHandlers default_handlers();

struct MainLoopContext {
    MainLoopContext(async::Receiver<cloud::LinkEvent> link_rx, async::Receiver<connectors::DeviceResult> result_rx)
        : link_events(std::move(link_rx)), device_results(std::move(result_rx)) {}

    std::filesystem::path spool_dir;
    std::filesystem::path archive_dir;
    // The bound accounts and those waiting for a new activation (awaiting_reactivation).
    std::vector<records::TenantRecord> tenants;
    records::AppSettings settings;
    std::string app_version;
    std::chrono::milliseconds timeout_check_interval{30'000};
    std::chrono::milliseconds busy_retry_delay{30'000};
    std::chrono::milliseconds retention_interval{3'600'000};
    std::chrono::milliseconds upload_sweep_interval{60'000};
    JobBook book;
    DeviceTable devices_by_id;
    SharedRegistry registry;
    LinkControls links;
    event_log::SharedEventLog event_log;
    SharedLinkStatus link_status;
    std::shared_ptr<const std::vector<EngineDevice>> devices;
    std::shared_ptr<cloud::HelloPayloads> hello_payloads;
    std::shared_ptr<token_store::BindingStore> token_store;
    std::shared_ptr<config_store::ConfigStore> config_store;
    std::vector<async::TaskHandle<void>> connector_tasks;
    async::Receiver<cloud::LinkEvent> link_events;
    async::Receiver<connectors::DeviceResult> device_results;
    async::Event stop;
    util::Jitter* jitter = &util::process_jitter();
    MainLoopHandlers handlers = default_handlers();
    // Whether this engine run has told the user once that a single account's identity is unknown.
    std::shared_ptr<std::atomic<bool>> identity_noticed = std::make_shared<std::atomic<bool>>(false);
    // Created by the loop at its start; handed to whatever schedules a retry.
    std::optional<async::Sender<RetryMessage>> retry_tx;
    // Jobs the cloud withdrew whose request may still lie at a device that could not be reached:
    // each stays open, its cancel tried again at the device's busy delay, until the request is known
    // to be gone (then `cancelled`) or the job is decided otherwise (its time-out, its result).
    std::set<util::Uuid> cancels_waiting;
};

asio::awaitable<void> main_loop(MainLoopContext context);

// Hands every result of the account not yet uploaded to the account's upload task.
asio::awaitable<void> queue_pending_results(MainLoopContext& context, const std::string& tenant_id);
// Closes the account's upload channel (a hand-off to it fails from then on), stops its link and
// upload task and waits until both have ended.
asio::awaitable<void> join_cloud_link(LinkControl control);

// The account's upload task: takes result ids from its channel and sweeps the account's pending
// results every period (the first sweep at once), one upload at a time; ends when the channel closes.
struct UploadSweep {
    std::string tenant_id;
    std::chrono::milliseconds period{60'000};
    std::shared_ptr<queue::Queue> queue;
    std::shared_ptr<const upload::UploadContext> context;
    async::WakeSignal status_wake;
    event_log::SharedEventLog event_log;
    UploadBody upload;
    async::BlockingPool* pool = &async::BlockingPool::shared();
    util::Jitter* jitter = &util::process_jitter();
};
asio::awaitable<void> upload_sweep_task(UploadSweep sweep, async::Receiver<util::Uuid> ids);

// A device's result side: runs the connector's `run` and reports how it ended.
asio::awaitable<void> connector_run_task(records::DeviceConfig device, std::shared_ptr<connectors::Davezizor> connector,
                                         async::Sender<connectors::DeviceResult> results);

}  // namespace proxy_core::engine
