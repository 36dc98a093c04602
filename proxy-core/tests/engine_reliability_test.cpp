// RELIABILITY TEST (one engine test, kept well under a minute): 200 jobs across 3 accounts and 4
// simulated GDT devices, while the cloud behind the link port fails cycles (as with 5xx answers),
// hangs and refuses a token, uploads fail now and then, and the engine is restarted twice in the
// middle. At the end every job has its final status at the cloud, every job's result was uploaded
// exactly once, and the queue keeps nothing pending.
//
// The cloud side is a double behind the engine's link and upload ports (the real link and upload
// worker are tested on their own against the fake cloud); devices, queue, directories and the GDT
// connector are real.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "connectors_gdt_test_util.hpp"
#include "engine_test_util.hpp"
#include "proxy_core/async/run_blocking.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using records::JobStatus;
using util::Uuid;
namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 200;
constexpr std::size_t kOpenAtOnce = 8;

// The cloud as the links and uploads see it: the jobs it lists, the last status it was told of
// each, and the uploads it took. It lets jobs out a few at a time, as new orders come in.
class SimCloud {
public:
    void add(const std::string& tenant, const Uuid& id, records::JobPayload payload) {
        std::lock_guard lock(mutex_);
        order_.push_back(id);
        jobs_[id] = Job{tenant, std::move(payload), std::nullopt, false};
    }
    std::vector<OpenJob> open_for(const std::string& tenant) {
        std::lock_guard lock(mutex_);
        std::size_t open = 0;
        for (const auto& id : order_) open += jobs_[id].released && !final_(jobs_[id]);
        std::vector<OpenJob> out;
        for (const auto& id : order_) {
            Job& job = jobs_[id];
            if (!job.released && open < kOpenAtOnce) {
                job.released = true;
                ++open;
            }
            if (job.released && !final_(job) && job.tenant == tenant) out.push_back({id, job.payload});
        }
        return out;
    }
    void report(const Uuid& id, JobStatus status) {
        std::lock_guard lock(mutex_);
        auto it = jobs_.find(id);
        if (it != jobs_.end() && !final_(it->second)) it->second.last = status;
    }
    void uploaded(const Uuid& job) {
        std::lock_guard lock(mutex_);
        ++uploads_[job];
    }
    // 0: answer; 1: fail the cycle (5xx); 2: hang a while; 3: refuse the token once (401).
    int fault() {
        std::lock_guard lock(mutex_);
        const int roll = static_cast<int>(rng_() % 100);
        return roll < 10 ? 1 : roll < 14 ? 2 : roll < 18 ? 3 : 0;
    }
    std::size_t finished() {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const auto& [id, job] : jobs_) n += final_(job);
        return n;
    }
    std::map<Uuid, std::optional<JobStatus>> last_statuses() {
        std::lock_guard lock(mutex_);
        std::map<Uuid, std::optional<JobStatus>> out;
        for (const auto& [id, job] : jobs_) out[id] = job.last;
        return out;
    }
    std::map<Uuid, int> uploads() {
        std::lock_guard lock(mutex_);
        return uploads_;
    }

private:
    struct Job {
        std::string tenant;
        records::JobPayload payload;
        std::optional<JobStatus> last;
        bool released;
    };
    static bool final_(const Job& job) { return job.last && records::is_final(*job.last); }
    std::mutex mutex_;
    std::vector<Uuid> order_;
    std::map<Uuid, Job> jobs_;
    std::map<Uuid, int> uploads_;
    std::mt19937 rng_{20261219};
};

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A link: delivers the account's queued reports, then fetches its open list, every few ms.
asio::awaitable<void> sim_link(SimCloud* cloud, LinkInputs in) {
    {
        LinkEvent up{in.tenant_id, LinkEvent::Davezized{}};
        (void)co_await in.events.send(std::move(up));
    }
    while (!in.stop.is_set()) {
        const int fault = cloud->fault();
        if (fault == 2) {
            co_await pause(std::chrono::milliseconds(60));
        } else if (fault == 1 || fault == 3) {
            LinkEvent failed{in.tenant_id, LinkEvent::DavezizFailed{}};
            (void)co_await in.events.send(std::move(failed));
        } else {
            auto deliver = [queue = in.queue, tenant = in.tenant_id, cloud] {
                auto entries = queue->pending_status_entries(tenant);
                if (!entries) return;
                for (const auto& e : *entries) {
                    cloud->report(e.job_id, e.status);
                    (void)queue->delete_status_entry(e.id);
                }
            };
            (void)co_await async::run_blocking(std::move(deliver));
            LinkEvent list{in.tenant_id, LinkEvent::OpenList{cloud->open_for(in.tenant_id)}};
            (void)co_await in.events.send(std::move(list));
        }
        co_await pause(std::chrono::milliseconds(10));
    }
}

// An upload: refused now and then (the sweep tries again); otherwise the result and its job are
// booked as the upload worker books them.
asio::awaitable<void> sim_upload(SimCloud* cloud, UploadRequest request) {
    auto book = [cloud, request] {
        auto row = request.queue->get_result(request.result_id);
        if (!row || !*row || (*row)->uploaded_at) return;
        if (cloud->fault() == 1) return;
        const std::int64_t now = util::system_clock().unix_seconds();
        if (!request.queue->mark_uploaded(request.result_id, now)) return;
        if (auto job = (*row)->job_uuid) {
            cloud->uploaded(*job);
            (void)request.queue->update_job_status(*job, JobStatus::Uploaded, std::nullopt, now);
            (void)request.queue->enqueue_status(*job, JobStatus::Uploaded, now, request.tenant_id);
        }
    };
    (void)co_await async::run_blocking(std::move(book));
    request.status_wake.notify();
}

// The devices' software: takes each request file and answers it with a result for its patient.
class Devices {
public:
    explicit Devices(std::vector<fs::path> dirs) : dirs_(std::move(dirs)), thread_([this] { run(); }) {}
    ~Devices() {
        stop_ = true;
        thread_.join();
    }

private:
    void run() {
        int n = 0;
        while (!stop_) {
            for (const auto& base : dirs_) {
                const fs::path request = base / "export" / "EXPORT.GDT";
                std::error_code ec;
                if (!fs::exists(request, ec)) continue;
                const std::string bytes = gdt_test::read_bytes(request);
                auto record = ::gdt::parser::parse_record(bytes, ::gdt::encoding::GdtCharset::Iso8859_15);
                if (!record) continue;  // still being written
                const auto patient = record->first_value(3000);
                fs::remove(request, ec);
                if (!patient) continue;
                const std::string name = "R" + std::to_string(++n) + ".GDT";
                const fs::path staging = base / name;
                gdt_test::write_bytes(staging, gdt_test::gdt_bytes({{8000, "6310"}, {3000, std::string(*patient)}, {8410, "K"}},
                                                                   ::gdt::encoding::GdtCharset::Iso8859_15));
                fs::rename(staging, base / "import" / name, ec);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::vector<fs::path> dirs_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(EngineReliability, TwoHundredJobsThroughFaultsAndTwoRestartsEndUploadedOnce) {
    test_support::TempDir dir{"engine-reliability"};
    engine_test::Runtime runtime(4);
    SimCloud cloud;
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    auto tokens = std::make_shared<cloud::TokenStore>(keyring);
    auto store = engine_test::config_store_at(dir.path() / "config.bin");
    const std::vector<std::string> accounts{"A", "B", "C"};
    ASSERT_TRUE(config_store::update(*store, [&](records::ConfigFile& file) {
        for (const auto& a : accounts) file.tenants.push_back(engine_test::tenant(a, "C" + a));
    }));
    for (const auto& a : accounts) ASSERT_TRUE(tokens->upsert_binding(a, records::TokenSet{"z", "e", 4'000'000'000, {}}));

    // D4 serves two accounts: its results find their account through the open job.
    const std::vector<std::pair<std::string, std::vector<std::string>>> shares{
        {"D1", {"CA"}}, {"D2", {"CB"}}, {"D3", {"CC"}}, {"D4", {"CA", "CB"}}};
    std::vector<EngineDevice> devices;
    std::vector<fs::path> device_dirs;
    for (const auto& [id, shared] : shares) {
        const fs::path base = dir.path() / id;
        fs::create_directories(base / "export");
        fs::create_directories(base / "import");
        device_dirs.push_back(base);
        auto config = engine_test::device(id, shared);
        config.values = {{"export_dir", (base / "export").string()}, {"import_dir", (base / "import").string()},
                         {"gdt_id_geraet", "GERAET01"},               {"gdt_id_edv", "VELMORAT"},
                         {"charset", "iso8859-15"},                   {"debug_archive", false},
                         {"_test_poll_ms", 20},                       {"_test_retry_ms", 20}};
        devices.push_back(EngineDevice{config, "gdt", {true, true}});
    }
    const std::vector<std::pair<std::string, std::string>> routes{{"A", "D1"}, {"B", "D2"}, {"C", "D3"},
                                                                  {"A", "D4"}, {"B", "D4"}};
    for (int i = 0; i < kJobs; ++i) {
        const auto& [tenant, device] = routes[static_cast<std::size_t>(i) % routes.size()];
        cloud.add(tenant, Uuid::new_v4(),
                  records::ExamOrder{device, "EKG", records::Patient{"P" + std::to_string(i), "M", "E", "01011980", "2"}});
    }

    auto registry = std::make_shared<DavezizorRegistry>();
    registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir.path() / "spool"));
    auto make_config = [&] {
        EngineConfig c;
        c.queue_path = dir.path() / "queue.sqlite";
        c.spool_dir = dir.path() / "spool";
        c.archive_dir = dir.path() / "archiv";
        c.devices = devices;
        for (const auto& a : accounts) c.bindings.push_back(EngineBinding{a, nullptr});
        c.token_store = tokens;
        c.config_store = store;
        c.registry = registry;
        c.upload_sweep_interval = std::chrono::milliseconds(50);
        c.link = [&cloud](LinkInputs in) { return sim_link(&cloud, std::move(in)); };
        c.upload = [&cloud](UploadRequest request) { return sim_upload(&cloud, std::move(request)); };
        return c;
    };
    auto start = [&] {
        auto started = runtime.run(Engine::start(make_config()));
        if (!started) throw std::runtime_error(started.error().display());
        return std::move(*started);
    };

    Devices simulated(device_dirs);
    Engine engine = start();
    for (std::size_t restart_at : {std::size_t{70}, std::size_t{140}}) {
        ASSERT_TRUE(engine_test::eventually([&] { return cloud.finished() >= restart_at; }, std::chrono::seconds(40)))
            << cloud.finished();
        runtime.run(engine.stop());
        engine = start();
    }
    ASSERT_TRUE(engine_test::eventually([&] { return cloud.finished() == kJobs; }, std::chrono::seconds(40)))
        << cloud.finished();
    // The last reports and uploads settle; then nothing is left but what retention keeps.
    ASSERT_TRUE(engine_test::eventually([&] {
        auto q = queue::Queue::open(dir.path() / "queue.sqlite");
        return q && q->pending_results() && q->pending_results()->empty();
    }));
    runtime.run(engine.stop());

    for (const auto& [id, last] : cloud.last_statuses()) EXPECT_EQ(last, JobStatus::Uploaded) << id.to_string();
    const auto uploads = cloud.uploads();
    EXPECT_EQ(uploads.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [job, count] : uploads) EXPECT_EQ(count, 1) << job.to_string();
    auto q = queue::Queue::open(dir.path() / "queue.sqlite");
    ASSERT_TRUE(q);
    EXPECT_TRUE(q->open_jobs_for_tenants(accounts, {JobStatus::Received, JobStatus::SentToDevice,
                                                    JobStatus::AwaitingResult})->empty());
    for (const auto& base : device_dirs) {
        EXPECT_FALSE(fs::exists(base / "import" / "fehlgeschlagen")) << base;
    }
}
