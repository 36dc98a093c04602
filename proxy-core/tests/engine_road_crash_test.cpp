// The whole road of four jobs with the program killed on the way, again and again. A child process
// (this test binary started again with only its child test selected) runs the engine against the
// fake cloud and the device folders of this process and ends itself at the n-th transaction of the
// queue database, as a kill there would end it: either as the transaction begins to write (the
// transactions before it are in the file, it is not) or just after it is committed (before its
// caller goes on). So each kill falls between two of the database's steps, and every point of the
// road where something outside the database (a request file, an upload the cloud took, a cancel at
// the cloud) happened and the database had not recorded it yet, or the database had recorded
// something that outside had not happened yet (an intent stored, its request not yet in place),
// is a kill point of some run. After the kills an engine in this process finishes the road. Then
// every job's statuses must be reported in their order, every job must be final at the cloud, and
// each device must have had exactly one request.
//
// The jobs: an exam order whose device answers (sent, result, upload: `uploaded`); an exam order
// the cloud withdraws once it waits for its result (`cancelled`); an exam order whose device never
// answers (`timeout`); a ready-made lab file (`result_processed`, which expects no result).
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connectors_gdt_test_util.hpp"
#include "engine_road_test_util.hpp"
#include "engine_test_util.hpp"
#include "child_process.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace pc = proxy_core;
using namespace std::chrono_literals;
using fake_cloud::Answer;
using fake_cloud::RecordedRequest;
using fake_cloud::resource_path;
using pc::records::JobStatus;
using pc::util::Uuid;

constexpr const char* kDirVariable = "VELMOR_ROAD_DIR";
constexpr const char* kUrlVariable = "VELMOR_ROAD_URL";
constexpr const char* kKillVariable = "VELMOR_ROAD_KILL";
constexpr const char* kChildTest = "EngineRoadCrashChild.RunsTheEngineUntilTheNthTransaction";
constexpr int kKilled = 42;
constexpr int kNotKilled = 5;

// ---------------------------------------------------------------- the kill

// A VFS in front of the default one that ends the process at the n-th transaction, either as it
// begins to write its frames to the write-ahead log (the transactions before it are in the file,
// the n-th is not, and whatever the program did outside the database since the last commit has
// happened) or once it is committed: its last frame is written and the log is flushed (the
// database's default in WAL mode flushes the log at every commit), before the commit returns. SQLite
// writes each frame's 24-byte header in a write of its own; a commit's last frame carries the
// database size (bytes 4 to 7), every other frame zero there.
// AfterResult ends it once the transaction that stored a device's result is committed (an update
// hook on every connection tells the insert into `results`).
enum class KillAt { Begin, Commit, AfterResult };
KillAt kill_at = KillAt::Begin;
std::atomic<long> nth_to_kill{0};
std::atomic<long> commits{0};
std::atomic<bool> in_transaction{false};
std::atomic<bool> result_inserted{false};
sqlite3_vfs* real_vfs = nullptr;
sqlite3_vfs killing_vfs;

struct KillingFile {
    sqlite3_file base;
    sqlite3_file* real;
    bool wal;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<KillingFile*>(f)->real; }
bool is_wal(sqlite3_file* f) { return reinterpret_cast<KillingFile*>(f)->wal; }

int k_close(sqlite3_file* f) {
    int rc = real_of(f)->pMethods ? real_of(f)->pMethods->xClose(real_of(f)) : SQLITE_OK;
    sqlite3_free(real_of(f));
    return rc;
}
int k_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    const bool frame_header = is_wal(f) && n == 24;
    if (frame_header && !in_transaction.exchange(true) && kill_at == KillAt::Begin &&
        commits.load() + 1 == nth_to_kill.load()) {
        child_process::end_here(kKilled);
    }
    const int rc = real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
    const auto* bytes = static_cast<const unsigned char*>(b);
    if (frame_header && (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0) {
        in_transaction = false;
        ++commits;
    }
    return rc;
}
int k_sync(sqlite3_file* f, int flags) {
    const int rc = real_of(f)->pMethods->xSync(real_of(f), flags);
    if (is_wal(f) && kill_at == KillAt::Commit && commits.load() == nth_to_kill.load())
        child_process::end_here(kKilled);
    if (is_wal(f) && kill_at == KillAt::AfterResult && result_inserted.load()) child_process::end_here(kKilled);
    return rc;
}

void note_result_insert(void*, int op, const char*, const char* table, sqlite3_int64) {
    if (op == SQLITE_INSERT && std::strcmp(table, "results") == 0) result_inserted = true;
}

int hook_result_inserts(sqlite3* db, char**, const sqlite3_api_routines*) {
    sqlite3_update_hook(db, note_result_insert, nullptr);
    return SQLITE_OK;
}
int k_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
    return real_of(f)->pMethods->xRead(real_of(f), b, n, o);
}
int k_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int k_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int k_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int k_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int k_check(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int k_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int k_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int k_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int k_shm_map(sqlite3_file* f, int p, int s, int e, void volatile** m) {
    return real_of(f)->pMethods->xShmMap(real_of(f), p, s, e, m);
}
int k_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void k_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int k_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }

const sqlite3_io_methods killing_methods = {
    2,         k_close,  k_read,   k_write,   k_truncate, k_sync,        k_size,      k_lock,  k_unlock, k_check,
    k_control, k_sector, k_device, k_shm_map, k_shm_lock, k_shm_barrier, k_shm_unmap, nullptr, nullptr};

int k_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out) {
    auto* file = reinterpret_cast<KillingFile*>(f);
    file->real = static_cast<sqlite3_file*>(sqlite3_malloc(real_vfs->szOsFile));
    if (!file->real) return SQLITE_NOMEM;
    std::memset(file->real, 0, static_cast<std::size_t>(real_vfs->szOsFile));
    file->wal = (flags & SQLITE_OPEN_WAL) != 0;
    const int rc = real_vfs->xOpen(real_vfs, name, file->real, flags, out);
    // Once xOpen is called, xClose is called whatever it answered.
    file->base.pMethods = &killing_methods;
    return rc;
}

void install_killing_vfs(KillAt at, long nth_transaction) {
    kill_at = at;
    nth_to_kill = nth_transaction;
    if (at == KillAt::AfterResult) {
        // SQLite's documented way to run code on every new connection; the cast is its own API's.
        sqlite3_auto_extension(reinterpret_cast<void (*)()>(hook_result_inserts));
    }
    real_vfs = sqlite3_vfs_find(nullptr);
    killing_vfs = *real_vfs;
    killing_vfs.zName = "velmor-killing";
    killing_vfs.szOsFile = static_cast<int>(sizeof(KillingFile));
    killing_vfs.xOpen = k_open;
    killing_vfs.pNext = nullptr;
    sqlite3_vfs_register(&killing_vfs, 1);
}

// ---------------------------------------------------------------- the place

struct Road {
    fs::path dir;
    static constexpr const char* kDevices[] = {"D1", "D2", "D3", "D4"};
    fs::path export_dir(const std::string& d) const { return dir / d / "export"; }
    fs::path import_dir(const std::string& d) const { return dir / d / "import"; }

    pc::records::DeviceConfig device(const std::string& id) const {
        auto d = engine_test::device(id, {"CA"});
        d.values = test_support::GdtValues(export_dir(id), import_dir(id)).watched().import_retry_ms(20);
        // The device that never answers times out soon; the others wait as long as a device may.
        if (id == "D3") d.values["_test_timeout_ms"] = 1500;
        return d;
    }

    pc::engine::EngineConfig config(const std::string& base_url) const {
        auto keyring = std::make_shared<pc::platform::MemoryCredentialStore>();
        auto tokens = std::make_shared<pc::token_store::TokenStore>(keyring);
        if (!tokens->upsert_binding("A", pc::records::TokenSet{"acc", "ref", 4'000'000'000, "dev-client"})) {
            throw std::runtime_error("token store");
        }
        auto store = engine_test::config_store_at(dir / "config.bin");
        auto http = std::make_shared<pc::http::Client>();
        auto registry = std::make_shared<pc::engine::DavezizorRegistry>();
        registry->register_connector(std::make_shared<pc::connectors::gdt::GdtDavezizor>(dir / "spool"));
        pc::engine::EngineConfig config;
        config.queue_path = dir / "queue.sqlite";
        config.spool_dir = dir / "spool";
        config.archive_dir = dir / "archiv";
        for (const char* id : kDevices)
            config.devices.push_back(pc::engine::EngineDevice{device(id), "gdt", {true, true}});
        config.base_url = base_url;
        config.app_version = "3.0.0";
        config.bindings = {pc::engine::EngineBinding{
            "A", std::make_shared<pc::cloud::CloudClient>(base_url, http, tokens, "A", *tokens->tokens_for("A"))}};
        config.settings.abruf_sekunden = 1;
        config.upload_sweep_interval = 50ms;
        config.timeout_check_interval = 100ms;
        config.busy_retry_delay = 50ms;
        config.link_backoff.initial_backoff = 50ms;
        config.token_store = tokens;
        config.config_store = store;
        config.registry = registry;
        config.http_client = http;
        return config;
    }

    void prepare() const {
        for (const char* id : kDevices) {
            fs::create_directories(export_dir(id));
            fs::create_directories(import_dir(id));
        }
        fs::create_directories(dir / "staging");
        auto store = engine_test::config_store_at(dir / "config.bin");
        auto tenant = engine_test::tenant("A", "CA");
        tenant.lab_request_device_id = "D4";
        if (!pc::config_store::update(*store, [&](pc::records::ConfigFile& f) { f.tenants.push_back(tenant); })) {
            throw std::runtime_error("config");
        }
        // The queue file exists before the first start, as after the program's first run: the
        // kills are aimed at the road, not at making a new file.
        if (!pc::queue::Queue::open(dir / "queue.sqlite")) throw std::runtime_error("queue");
    }
};

// ---------------------------------------------------------------- the cloud

// The account's cloud: it lists each job until the job is done, withdraws the job to cancel once
// that waits for its result, and records every status report and every result it is sent.
class Cloud {
public:
    Uuid answered = Uuid::new_v4(), withdrawn = Uuid::new_v4(), silent = Uuid::new_v4(), lab = Uuid::new_v4();

    void install(fake_cloud::FakeCloud& cloud) {
        offered_ = {{answered, engine_test::exam("D1", "P1")},
                    {withdrawn, engine_test::exam("D2", "P2")},
                    {silent, engine_test::exam("D3", "P3")},
                    {lab, engine_test::lab_file("P4")}};
        cloud.respond("GET", resource_path("me"), [](const RecordedRequest&) {
            return Answer::data({{"company", {{"uuid", "CA"}, {"name", "Praxis A"}}}});
        });
        cloud.respond("GET", resource_path("customers/lookup"), [](const RecordedRequest&) {
            return Answer::data({{"customer", {{"id", "k-1"}, {"record_url", "https://c/k"}}}});
        });
        cloud.respond("POST", resource_path("hello"), [](const RecordedRequest&) {
            return Answer::data({{"ok", true}});
        });
        cloud.respond("GET", resource_path("jobs"), [this](const RecordedRequest&) {
            std::lock_guard lock(mutex_);
            return Answer::data(list());
        });
        for (const auto& [id, payload] : offered_) {
            cloud.respond(
                "POST", resource_path("jobs/" + id.to_string() + "/status"), [this, id = id](const RecordedRequest& r) {
                    std::lock_guard lock(mutex_);
                    const auto body = nlohmann::json::parse(r.body, nullptr, false);
                    if (body.is_object() && body.contains("status") && body.at("status").is_string()) {
                        if (auto s = pc::records::job_status_from_wire(body.at("status").get<std::string>())) {
                            seen_[id].push_back(*s);
                        }
                    }
                    return Answer::data(list());
                });
        }
        cloud.respond("POST", resource_path("results"), [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex_);
            for (const auto& part : r.parts()) {
                if (part.name != "meta") continue;
                const auto meta = nlohmann::json::parse(part.data, nullptr, false);
                if (meta.is_object() && meta.contains("result_id")) results_.insert(meta.at("result_id").dump());
            }
            return Answer::data({{"skipped", nlohmann::json::array()}});
        });
    }

    std::map<Uuid, std::vector<JobStatus>> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::set<std::string> results() {
        std::lock_guard lock(mutex_);
        return results_;
    }
    bool done() {
        std::lock_guard lock(mutex_);
        for (const auto& [id, payload] : offered_) {
            if (!done_locked(id)) return false;
        }
        return true;
    }
    std::string device_of(const Uuid& id) const {
        if (id == answered) return "D1";
        if (id == withdrawn) return "D2";
        if (id == silent) return "D3";
        return "D4";
    }
    std::map<Uuid, JobStatus> expected_ends() const {
        return {{answered, JobStatus::Uploaded},
                {withdrawn, JobStatus::Cancelled},
                {silent, JobStatus::Timeout},
                {lab, JobStatus::ResultProcessed}};
    }

private:
    std::optional<JobStatus> last(const Uuid& id) const {
        auto it = seen_.find(id);
        if (it == seen_.end() || it->second.empty()) return std::nullopt;
        return it->second.back();
    }
    bool done_locked(const Uuid& id) const {
        const auto status = last(id);
        return status && (pc::records::is_final(*status) || (id == lab && *status == JobStatus::ResultProcessed));
    }
    nlohmann::json list() const {
        nlohmann::json jobs = nlohmann::json::array();
        for (const auto& [id, payload] : offered_) {
            if (done_locked(id)) continue;
            if (id == withdrawn && last(id) == JobStatus::AwaitingResult) continue;
            jobs.push_back({{"job_id", id.to_string()},
                            {"payload", nlohmann::json::parse(pc::records::write_job_payload(payload))}});
        }
        return {{"jobs", jobs}};
    }

    std::mutex mutex_;
    std::vector<std::pair<Uuid, pc::records::JobPayload>> offered_;
    std::map<Uuid, std::vector<JobStatus>> seen_;
    std::set<std::string> results_;
};

// ---------------------------------------------------------------- the devices

// The devices' software: each takes every request from its export folder (counting them); the
// first device answers each request with a result file, the others never answer.
class Devices {
public:
    explicit Devices(Road road) : road_(std::move(road)), thread_([this] { run(); }) {}
    ~Devices() {
        stop_ = true;
        thread_.join();
    }
    std::map<std::string, int> requests() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

private:
    void run() {
        while (!stop_) {
            for (const char* id : Road::kDevices) {
                std::error_code ec;
                for (const auto& entry : fs::directory_iterator(road_.export_dir(id), ec)) {
                    const std::string name = entry.path().filename().string();
                    if (name.starts_with(".")) continue;  // the engine's own hidden names
                    if (!fs::remove(entry.path(), ec) || ec) continue;
                    int n = 0;
                    {
                        std::lock_guard lock(mutex_);
                        n = ++taken_[id];
                    }
                    if (std::string(id) == "D1") answer(n);
                }
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    void answer(int n) {
        const std::string name = "R" + std::to_string(n) + ".GDT";
        const fs::path staging = road_.dir / "staging" / name;
        gdt_test::write_bytes(staging, gdt_test::gdt_bytes({{8000, "6310"}, {3000, "P1"}, {8410, "K"}, {8420, "5"}},
                                                           ::gdt::encoding::GdtCharset::Iso8859_15));
        fs::rename(staging, road_.import_dir("D1") / name);
    }

    Road road_;
    std::mutex mutex_;
    std::map<std::string, int> taken_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---------------------------------------------------------------- the child

// Where a child ends itself: at the n-th transaction of its database, as it begins or once committed.
struct Kill {
    KillAt at = KillAt::Begin;
    long nth = 1;
    std::string text() const {
        const char* name = at == KillAt::Begin ? "begin:" : at == KillAt::Commit ? "commit:" : "result:";
        return name + std::to_string(nth);
    }
};

int run_child(const Road& road, const std::string& url, const Kill& kill) {
    const auto ended = child_process::run_test(
        kChildTest, {{kDirVariable, road.dir.string()}, {kUrlVariable, url}, {kKillVariable, kill.text()}},
        child_process::Options{.quiet_stderr = true});
    return ended.how == child_process::Ended::Exited ? ended.value : -1;
}

TEST(EngineRoadCrashChild, RunsTheEngineUntilTheNthTransaction) {
    const char* dir = std::getenv(kDirVariable);
    const char* url = std::getenv(kUrlVariable);
    const char* kill = std::getenv(kKillVariable);
    if (!dir || !url || !kill) GTEST_SKIP() << "runs only as the child of the EngineRoadCrash tests";
    const std::string point = kill;
    const KillAt at = point.starts_with("commit:")   ? KillAt::Commit
                      : point.starts_with("result:") ? KillAt::AfterResult
                                                     : KillAt::Begin;
    install_killing_vfs(at, std::atol(point.substr(point.find(':') + 1).c_str()));
    const Road road{dir};
    engine_test::Runtime runtime(4);
    auto started = runtime.run(pc::engine::Engine::start(road.config(url)));
    if (!started) child_process::end_here(3);
    // The n-th transaction comes within the road; a child whose road ends first ends on its own.
    std::this_thread::sleep_for(8s);
    child_process::end_here(kNotKilled);
}

// How far along a job's statuses are; the cloud must never see this go down.
int rank(JobStatus s) {
    switch (s) {
        case JobStatus::Received: return 0;
        case JobStatus::SentToDevice: return 1;
        case JobStatus::AwaitingResult: return 2;
        case JobStatus::ResultProcessed: return 3;
        default: return 4;
    }
}

std::string text(const std::vector<JobStatus>& statuses) {
    std::string out;
    for (auto s : statuses) out += std::string(pc::records::to_wire(s)) + " ";
    return out;
}

// One road: the children killed at these points in turn, then an engine here that finishes it.
void travel(const std::vector<Kill>& kills) {
    test_support::TempDir tmp{"road-crash"};
    const Road road{tmp.path()};
    road.prepare();
    fake_cloud::FakeCloud fake;
    Cloud cloud;
    cloud.install(fake);
    Devices devices(road);

    int killed = 0;
    for (const Kill& kill : kills) {
        SCOPED_TRACE(kill.text());
        const int ended = run_child(road, fake.base_url(), kill);
        ASSERT_TRUE(ended == kKilled || ended == kNotKilled) << ended;
        // A child the n-th transaction never came to found the road at its end, or stuck.
        if (ended == kNotKilled) break;
        ++killed;
    }
    // The kills came before the road's end, not only at a start with nothing left to do.
    EXPECT_GE(killed, 10);
    {
        engine_test::Runtime runtime(4);
        auto started = runtime.run(pc::engine::Engine::start(road.config(fake.base_url())));
        ASSERT_TRUE(started) << started.error().display();
        pc::engine::Engine engine = std::move(*started);
        EXPECT_TRUE(engine_test::eventually([&] { return cloud.done(); }, 60s));
        // The result file goes once its result is stored, also when a kill came between the two.
        EXPECT_TRUE(engine_test::eventually([&] { return gdt_test::names_in(road.import_dir("D1")).empty(); }))
            << testing::PrintToString(gdt_test::names_in(road.import_dir("D1")));
        runtime.run(engine.stop());
    }

    const auto seen = cloud.seen();
    auto requests = devices.requests();
    for (const auto& [id, end] : cloud.expected_ends()) {
        auto it = seen.find(id);
        ASSERT_NE(it, seen.end()) << "nothing reported of " << id.to_string();
        const auto& statuses = it->second;
        SCOPED_TRACE(text(statuses));
        EXPECT_EQ(statuses.front(), JobStatus::Received);
        EXPECT_EQ(statuses.back(), end);
        for (std::size_t i = 1; i < statuses.size(); ++i) EXPECT_LE(rank(statuses[i - 1]), rank(statuses[i]));
        // Each job's request reached its device, once.
        EXPECT_EQ(requests[cloud.device_of(id)], 1) << cloud.device_of(id);
    }
    // The device that answers answered its one request, and that result reached the cloud.
    EXPECT_EQ(cloud.results().size(), 1u);
    // Nothing of the requests stays hidden in the export folders once every job is decided.
    for (const char* id : Road::kDevices) {
        EXPECT_EQ(gdt_test::names_in(road.export_dir(id)), std::vector<std::string>{}) << id;
    }
}

std::vector<Kill> every(KillAt at, long nth) { return std::vector<Kill>(150, Kill{at, nth}); }

// A restart writes nothing before the road goes on, so a child killed as its k-th transaction
// begins gets k - 1 transactions further than the one before, and one killed once its k-th is
// committed k further: with "begin" at 2 the kills fall before every transaction of the road in
// turn, with "commit" at 1 right after every one (so also between a request's stored intent and its
// move into place, whichever thread commits), with 3 and 2 on other moments of the restarts' own
// work.
TEST(EngineRoadCrash, EveryJobEndsInOrderWithExactlyOneRequestAfterAKillBeforeAnyTransaction) {
    for (long nth : {2, 3}) {
        SCOPED_TRACE(nth);
        travel(every(KillAt::Begin, nth));
    }
}

TEST(EngineRoadCrash, EveryJobEndsInOrderWithExactlyOneRequestAfterAKillAfterAnyTransaction) {
    for (long nth : {1, 2}) {
        SCOPED_TRACE(nth);
        travel(every(KillAt::Commit, nth));
    }
}

// The device's result and its job's `result_processed` are one fact: a kill right after the result
// is stored finds the job processed, and after the restart the cloud has seen `result_processed`
// and the job's end, `uploaded`.
TEST(EngineRoadCrash, AKillRightAfterAResultIsStoredFindsItsJobProcessedAndFinalAtTheCloud) {
    test_support::TempDir tmp{"road-crash"};
    const Road road{tmp.path()};
    road.prepare();
    fake_cloud::FakeCloud fake;
    Cloud cloud;
    cloud.install(fake);
    Devices devices(road);
    ASSERT_EQ(run_child(road, fake.base_url(), Kill{KillAt::AfterResult, 0}), kKilled);
    {
        auto opened = pc::queue::Queue::open(road.dir / "queue.sqlite");
        ASSERT_TRUE(opened) << opened.error().display();
        auto results = opened->pending_results();
        ASSERT_TRUE(results);
        ASSERT_EQ(results->size(), 1u);
        EXPECT_EQ(results->front().job_uuid, cloud.answered);
        EXPECT_EQ(opened->job_by_uuid(cloud.answered).value()->status, JobStatus::ResultProcessed);
    }
    {
        engine_test::Runtime runtime(4);
        auto started = runtime.run(pc::engine::Engine::start(road.config(fake.base_url())));
        ASSERT_TRUE(started) << started.error().display();
        pc::engine::Engine engine = std::move(*started);
        EXPECT_TRUE(engine_test::eventually([&] { return cloud.done(); }, 60s));
        runtime.run(engine.stop());
    }
    const auto statuses = cloud.seen()[cloud.answered];
    SCOPED_TRACE(text(statuses));
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), JobStatus::ResultProcessed), statuses.end());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), JobStatus::Uploaded);
    EXPECT_EQ(cloud.results().size(), 1u);
}

}  // namespace
