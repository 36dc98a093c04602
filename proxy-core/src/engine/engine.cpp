#include "proxy_core/engine/engine.hpp"

#include <fmt/format.h>

#include <asio/this_coro.hpp>

#include "proxy_core/cloud/queries.hpp"
#include "proxy_core/engine/bookkeeping.hpp"
#include "proxy_core/engine/cloud_bodies.hpp"
#include "proxy_core/engine/cleanups.hpp"
#include "proxy_core/engine/main_loop.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/queue/delivered.hpp"

namespace proxy_core::engine {

EngineError EngineError::queue_open(queue::QueueError error) { return EngineError(QueueOpen, error.display()); }

EngineError EngineError::config_unreadable(config_store::ConfigStoreError error) {
    return EngineError(ConfigUnreadable, error.display());
}

EngineError EngineError::aborted() { return EngineError(Aborted, {}); }

std::string EngineError::display() const {
    switch (kind_) {
        case QueueOpen: return fmt::format("Queue-DB konnte nicht geöffnet werden: {}", inner_);
        case ConfigUnreadable: return fmt::format("Konfiguration konnte nicht gelesen werden: {}", inner_);
        case Aborted: return "Engine-Start abgebrochen";
    }
    return inner_;
}

namespace {

// Start's log lines stand in the span "engine.start". A span belongs to its thread and must not be
// held across a suspension, so each stretch of start enters it anew.
log::Span start_span() { return log::Span(log::Level::Info, kLogTarget, "engine.start"); }

// The bound accounts for the clean-ups. A non-empty list from the application core was read; an
// empty one may hide a read failure, so the token store is asked again with its strict reader,
// which tells "no bindings" from "could not read".
KnownBindings known_bindings(const std::vector<EngineBinding>& bindings, token_store::BindingStore* store) {
    BoundTenants bound;
    for (const auto& binding : bindings) bound.insert(binding.tenant_id);
    if (!bound.empty() || store == nullptr) return bound;
    auto stored = store->read_bindings();
    if (!stored) return std::unexpected(stored.error());
    for (const auto& binding : *stored) bound.insert(binding.tenant_id);
    return bound;
}

struct Prepared {
    std::vector<records::TenantRecord> tenants;
    BoundTenants bound;
};

// The queue database, opened on the blocking pool.
asio::awaitable<std::expected<std::shared_ptr<queue::Queue>, EngineError>> open_queue(async::BlockingPool& pool,
                                                                                      std::filesystem::path path) {
    auto blocking_work = [path = std::move(path)] { return queue::Queue::open(path); };
    auto opened = co_await async::run_blocking(pool, std::move(blocking_work));
    if (!opened) co_return std::unexpected(EngineError::aborted());
    if (!*opened) co_return std::unexpected(EngineError::queue_open(opened->error()));
    co_return std::make_shared<queue::Queue>(std::move(**opened));
}

// A configuration that cannot be read ends the start: a warning, an activity, the start's error.
EngineError refused_config(const config_store::ConfigStoreError& error, event_log::EventLog& events) {
    {
        auto span = start_span();
        VELMOR_LOG_WARN(kLogTarget,
                        fmt::format("Konfiguration nicht lesbar, Engine startet nicht: {}", error.display()));
    }
    events.push(event_log::EventLevel::Warn, "engine_config_unreadable",
                fmt::format("Konfiguration nicht lesbar, Engine nicht gestartet: {}", error.display()));
    return EngineError::config_unreadable(error);
}

// The configuration's accounts, the strict binding check and the first three clean-ups: what the
// start does on the blocking pool before any task runs.
using Loaded = std::expected<Prepared, config_store::ConfigStoreError>;
Loaded prepare_accounts(config_store::ConfigStore* store, token_store::BindingStore* tokens,
                        const std::vector<EngineBinding>& bindings, queue::Queue& queue,
                        const DeviceMap& device_configs, event_log::EventLog& events, std::int64_t now) {
    auto span = start_span();
    Prepared out;
    if (store) {
        auto file = config_store::load(*store);
        if (!file) return std::unexpected(file.error());
        out.tenants = std::move(file->tenants);
    }
    KnownBindings known = known_bindings(bindings, tokens);
    if (known) out.bound = *known;
    if (store) drop_bindings_without_tokens(*store, out.tenants, out.bound);
    // The accounts that keep their jobs and results: the bound ones and those waiting for a new
    // activation.
    BoundTenants keeping = out.bound;
    keeping.merge(waiting_accounts(out.tenants, out.bound));
    if (!out.bound.empty()) rebind_unbound_results(queue, device_configs, out.tenants, keeping, events);
    if (known) known->merge(waiting_accounts(out.tenants, out.bound));
    close_jobs_without_binding(queue, known, events, now);
    return out;
}

// The configuration's accounts, prepared on the blocking pool. A configuration that exists and
// cannot be read fails the start: taken as "no accounts" it would refuse every job and result of
// the accounts it holds.
asio::awaitable<std::expected<std::vector<records::TenantRecord>, EngineError>> load_accounts(
    async::BlockingPool& pool, const EngineConfig& config, std::shared_ptr<queue::Queue> queue,
    const DeviceMap& device_configs, event_log::SharedEventLog events, std::int64_t now) {
    auto prepare = [store = config.config_store, tokens = config.token_store, bindings = config.bindings,
                    queue = std::move(queue), device_configs, events, now] {
        return prepare_accounts(store.get(), tokens.get(), bindings, *queue, device_configs, *events, now);
    };
    auto prepared = co_await async::run_blocking(pool, std::move(prepare));
    if (!prepared) co_return std::unexpected(EngineError::aborted());
    if (!*prepared) co_return std::unexpected(refused_config(prepared->error(), *events));
    co_return std::move((*prepared)->tenants);
}

// The configured devices by id: as the main loop keeps them, and their configurations alone.
struct DeviceTables {
    DeviceTable entries;
    DeviceMap configs;
};
DeviceTables device_tables(const std::vector<EngineDevice>& devices) {
    DeviceTables tables;
    for (const auto& device : devices) {
        tables.entries[device.config.id] = DeviceEntry{device.config, device.capabilities};
        tables.configs[device.config.id] = device.config;
    }
    return tables;
}

// The account's record with the cloud's answer about it, in `tenants` and in the stored
// configuration (a failed write is logged; the start goes on with the merged list).
asio::awaitable<std::vector<records::TenantRecord>> merge_cloud_info(async::BlockingPool& pool,
                                                                     std::shared_ptr<config_store::ConfigStore> store,
                                                                     std::vector<records::TenantRecord> tenants,
                                                                     std::string tenant, records::MeResponse me,
                                                                     std::int64_t now) {
    auto merge = [store = std::move(store), tenants, tenant = std::move(tenant), me = std::move(me), now]() mutable {
        auto apply = [&](std::vector<records::TenantRecord>& list) {
            for (auto& record : list) {
                if (record.tenant_id == tenant) {
                    records::merge_me_response(record, me, now);
                    break;
                }
            }
        };
        apply(tenants);
        auto written = config_store::update(*store, [&](records::ConfigFile& file) { apply(file.tenants); });
        if (!written) {
            auto span = start_span();
            VELMOR_LOG_WARN(
                kLogTarget,
                fmt::format("Cloud-Auskunft konnte nicht gespeichert werden: {}", written.error().display()),
                {"tenant_id", tenant});
        }
        return tenants;
    };
    auto merged = co_await async::run_blocking(pool, std::move(merge));
    if (merged) co_return std::move(*merged);
    co_return tenants;
}

// The company the account's record names, for its hello payload.
std::optional<std::string> company_of(const std::vector<records::TenantRecord>& tenants, const std::string& tenant) {
    for (const auto& record : tenants) {
        if (record.tenant_id == tenant) return record.company_uuid;
    }
    return std::nullopt;
}

// What every upload of the account's results reads: its cloud access and the engine's booking, so
// that an upload's status goes the way of every other status change, behind any change kept back.
std::shared_ptr<const upload::UploadContext> upload_context_for(const EngineConfig& config,
                                                                const EngineBinding& binding,
                                                                std::shared_ptr<const SourceMap> sources,
                                                                const JobBook& book) {
    upload::UploadContext upload_context;
    upload_context.base_url = config.base_url;
    upload_context.upload_retry = config.upload_retry;
    upload_context.client = binding.client;
    upload_context.http_client = config.http_client;
    upload_context.device_sources = std::move(sources);
    upload_context.booking.book =
        [book](queue::StatusBooking step) -> std::expected<queue::BookingReport, queue::QueueError> {
        BookAnswer answer = engine::book(book, std::move(step));
        if (answer.booked == Booked::Refused) return std::unexpected(std::move(*answer.error));
        return queue::BookingReport{std::move(answer.missing_jobs)};
    };
    upload_context.booking.is_kept = [book](const util::Uuid& result) { return upload_kept(book, result); };
    return std::make_shared<const upload::UploadContext>(std::move(upload_context));
}

// What every account's tasks share with the engine's other tasks.
struct AccountSetting {
    std::shared_ptr<queue::Queue> queue;
    std::shared_ptr<cloud::HelloPayloads> hello;
    async::Sender<cloud::LinkEvent> link_events;
    std::shared_ptr<const SourceMap> sources;
    JobBook book;
    event_log::SharedEventLog events;
    async::BlockingPool* pool;
    util::Jitter* jitter;
};

// The account's upload task (its channel, its sweep) and its cloud link, spawned on the engine's
// task set; the handles the main loop keeps of them.
LinkControl start_account_tasks(const EngineConfig& config, const EngineBinding& binding,
                                const asio::any_io_executor& executor, TaskSet& tasks, const AccountSetting& with) {
    async::WakeSignal status_wake;
    auto [upload_tx, upload_rx] = async::make_mailbox<util::Uuid>(kUploadChannelCapacity);
    auto context = upload_context_for(config, binding, with.sources, with.book);
    UploadSweep sweep{binding.tenant_id, config.upload_sweep_interval,
                      with.queue,        context,
                      status_wake,       with.events,
                      config.upload,     with.pool,
                      with.jitter};
    auto upload_task = tasks.spawn(executor, upload_sweep_task(std::move(sweep), std::move(upload_rx)));

    async::WakeSignal link_wake;
    async::Event link_stop;
    async::TaskHandle<void> link_task;
    if (config.link) {
        link_task = tasks.spawn(
            executor, config.link(cloud::LinkInputs{.tenant_id = binding.tenant_id,
                                                    .base_url = config.base_url,
                                                    .backoff = config.link_backoff,
                                                    .client = binding.client,
                                                    .hello_payloads = with.hello,
                                                    .queue = with.queue,
                                                    .events = with.link_events,
                                                    .status_wake = status_wake,
                                                    .clock = &util::system_clock(),
                                                    .http = nullptr,  // the process-wide client
                                                    .pool = nullptr,  // the process-wide blocking pool
                                                    .delivered = queue::delivered_reports_for(config.queue_path)},
                                  link_wake, link_stop));
    }
    return LinkControl{link_task, link_wake, StopSender(link_stop), status_wake, upload_tx, upload_task};
}

asio::awaitable<std::optional<records::MeResponse>> default_cloud_info(cloud::CloudClient& client) {
    co_return co_await cloud::fetch_me_with_refresh(client);
}

// Each bound account in turn: its record merged with what the cloud says about it, its hello
// payload, then its upload task and cloud link started; their handles go into `links`.
asio::awaitable<std::vector<records::TenantRecord>> start_accounts(const EngineConfig& config,
                                                                   std::vector<records::TenantRecord> tenants,
                                                                   asio::any_io_executor executor, TaskSet& tasks,
                                                                   AccountSetting with, const util::Clock& clock,
                                                                   LinkControls& links) {
    CloudInfoFetch fetch_info = config.fetch_cloud_info ? config.fetch_cloud_info : CloudInfoFetch(default_cloud_info);
    for (const auto& binding : config.bindings) {
        if (binding.client) {
            if (auto me = co_await fetch_info(*binding.client); me && config.config_store) {
                tenants = co_await merge_cloud_info(*with.pool, config.config_store, std::move(tenants),
                                                    binding.tenant_id, *me, clock.unix_seconds());
            }
        }
        with.hello->set(binding.tenant_id, build_hello_payload(config.devices, company_of(tenants, binding.tenant_id),
                                                               config.app_version, config.settings.abruf_sekunden));
        links.insert_or_assign(binding.tenant_id, start_account_tasks(config, binding, executor, tasks, with));
    }
    co_return tenants;
}

// Every configured device whose connector kind is registered runs its connector on the engine's
// task set, sending its results over `results`.
std::vector<async::TaskHandle<void>> start_connectors(const EngineConfig& config, const asio::any_io_executor& executor,
                                                      TaskSet& tasks, async::Sender<connectors::DeviceResult> results) {
    std::vector<async::TaskHandle<void>> connector_tasks;
    for (const auto& device : config.devices) {
        auto connector = config.registry ? config.registry->get(device.kind) : nullptr;
        if (!connector) continue;
        connector_tasks.push_back(tasks.spawn(executor, connector_run_task(device.config, connector, results)));
    }
    return connector_tasks;
}

// What the main loop takes over from the configuration as it is.
void take_config(MainLoopContext& context, const EngineConfig& config) {
    context.spool_dir = config.spool_dir;
    context.archive_dir = config.archive_dir;
    context.settings = config.settings;
    context.app_version = config.app_version;
    context.timeout_check_interval = config.timeout_check_interval;
    context.busy_retry_delay = config.busy_retry_delay;
    context.retention_interval = config.retention_interval;
    context.upload_sweep_interval = config.upload_sweep_interval;
    context.registry = config.registry;
    context.link_status = config.link_status;
    context.token_store = config.token_store;
    context.config_store = config.config_store;
}

// The accounts the loop works for: those bound in this run and those waiting for a new activation
// (they keep their jobs, time-outs and their patients' results); a record that is neither is no
// account of this run.
std::vector<records::TenantRecord> run_accounts(const std::vector<records::TenantRecord>& tenants,
                                                const std::vector<EngineBinding>& bindings) {
    BoundTenants bound_now;
    for (const auto& binding : bindings) bound_now.insert(binding.tenant_id);
    return engine_records(tenants, bound_now);
}

}  // namespace

asio::awaitable<std::expected<Engine, EngineError>> Engine::start(EngineConfig config) {
    async::BlockingPool& pool = async::BlockingPool::given_or_shared(config.pool);
    const util::Clock& clock = config.clock ? *config.clock : util::system_clock();
    util::Jitter& jitter = config.jitter ? *config.jitter : util::process_jitter();
    auto events = config.event_log ? config.event_log : event_log::make_event_log();
    auto executor = co_await asio::this_coro::executor;

    auto opened = co_await open_queue(pool, config.queue_path);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    std::shared_ptr<queue::Queue> shared_queue = std::move(*opened);
    DeviceTables tables = device_tables(config.devices);
    auto sources = std::make_shared<const SourceMap>(gdt_device_map(config.devices));
    auto load = load_accounts(pool, config, shared_queue, tables.configs, events, clock.unix_seconds());
    auto loaded = co_await std::move(load);
    if (!loaded) co_return std::unexpected(std::move(loaded.error()));
    std::vector<records::TenantRecord> tenants = std::move(*loaded);

    auto [link_tx, link_rx] = async::make_mailbox<cloud::LinkEvent>(kLinkEventCapacity);
    auto hello = std::make_shared<cloud::HelloPayloads>();
    auto tasks = std::make_shared<TaskSet>();
    LinkControls links;
    Engine engine;
    if (!config.link) config.link = real_link_body();
    if (!config.upload) config.upload = real_upload_body();
    JobBook book{shared_queue, std::make_shared<DispatchTimes>(), &clock, &pool,
                 config.kept_statuses ? config.kept_statuses : kept_statuses_for(config.queue_path)};

    {
        // The setting's copy of the link sender ends with this step, so that the links alone keep
        // the channel open.
        auto start = start_accounts(config, std::move(tenants), executor, *tasks,
                                    AccountSetting{shared_queue, hello, link_tx, sources, book, events, &pool, &jitter},
                                    clock, links);
        tenants = co_await std::move(start);
    }
    link_tx.reset();
    for (const auto& [tenant, control] : links) {
        engine.link_wakes_[tenant] = control.link_wake;
        engine.upload_senders_.insert_or_assign(tenant, control.upload_tx);
    }

    auto [result_tx, result_rx] = async::make_mailbox<connectors::DeviceResult>(kDeviceResultCapacity);
    auto sweep_orphans = [queue = shared_queue, spool = config.spool_dir] {
        auto span = start_span();
        sweep_spool_orphans(*queue, spool);
    };
    co_await async::run_blocking(pool, std::move(sweep_orphans));

    std::vector<async::TaskHandle<void>> connector_tasks =
        start_connectors(config, executor, *tasks, std::move(result_tx));

    async::Event stop;
    MainLoopContext context(std::move(link_rx), std::move(result_rx));
    take_config(context, config);
    context.tenants = run_accounts(tenants, config.bindings);
    context.book = book;
    context.devices_by_id = std::move(tables.entries);
    context.links = std::move(links);
    context.event_log = events;
    context.devices = std::make_shared<const std::vector<EngineDevice>>(config.devices);
    context.hello_payloads = hello;
    context.connector_tasks = std::move(connector_tasks);
    context.stop = stop;
    context.jitter = &jitter;
    engine.main_task_ = tasks->spawn(executor, main_loop(std::move(context)));

    {
        auto span = start_span();
        VELMOR_LOG_INFO(kLogTarget, "Engine gestartet", {"devices", config.devices.size()},
                        {"bindings", config.bindings.size()}, {"base_url", config.base_url});
    }
    engine.book_ = book;
    engine.stop_tx_ = StopSender(stop);
    engine.hello_payloads_ = hello;
    engine.tasks_ = tasks;
    co_return engine;
}

asio::awaitable<void> Engine::stop() {
    stop_tx_.send();
    if (main_task_) {
        auto main = *std::exchange(main_task_, std::nullopt);
        const bool ended = co_await main.join(kStopLimit);
        if (!ended) main.abort();
    }
    // Whatever still runs (all of it after an overrun, nothing after an orderly stop) is aborted and
    // awaited, so that nothing of this engine outlives its stop.
    if (tasks_) {
        tasks_->abort_all();
        if (!co_await tasks_->join_all(kAbortJoinLimit)) {
            VELMOR_LOG_WARN(kLogTarget, "Engine: nicht alle Aufgaben rechtzeitig beendet",
                            {"running", tasks_->running()});
        }
    }
    if (book_) {
        // Whatever the database still refuses stays kept for the next engine of this process.
        auto blocking_work = [book = *book_] { rebook(book); };
        co_await async::run_blocking(*book_->pool, std::move(blocking_work));
        book_.reset();
    }
    link_wakes_.clear();
    upload_senders_.clear();
    hello_payloads_.reset();
    tasks_.reset();
}

bool Engine::queue_upload(std::string_view tenant_id, const util::Uuid& result_id) {
    auto it = upload_senders_.find(tenant_id);
    if (it == upload_senders_.end()) return false;
    return it->second.try_send(result_id).has_value();
}

void Engine::set_poll_interval(std::uint64_t seconds) {
    if (hello_payloads_) hello_payloads_->set_poll_interval_all(seconds);
    for (auto& [tenant, wake] : link_wakes_) wake.notify();
}

std::size_t Engine::poll_now() {
    for (auto& [tenant, wake] : link_wakes_) wake.notify();
    return link_wakes_.size();
}

bool Engine::reconnect(std::string_view tenant_id) {
    auto it = link_wakes_.find(tenant_id);
    if (it == link_wakes_.end()) return false;
    it->second.notify();
    return true;
}

}  // namespace proxy_core::engine
