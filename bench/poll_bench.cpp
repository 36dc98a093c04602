// What one poll of the front end costs, by queue size: the CPU time of one call of the code that the
// commands get_overview_counters, get_link_status, recent_jobs(200) and list_results(200 and the
// Results page's 1,000) run (the application core's operation and the writing of its JSON answer),
// and, as "page_...", the pages' own calls through the command dispatcher as the window makes them
// (list_results three times: polled on a list that stands as it was, the kept answer; "_changed",
// with one result's state committed before every call, as the engine's uploads and status changes
// do; "_renamed", with a device renamed before every call, so that every row is written anew as on
// the first listing after the start), on a practice with 5 accounts and 10 devices and a queue of
// 10,000 and 100,000 jobs, each job with its result.
//
// Two fillings of each size: "third" leaves a third of the results waiting for upload (a backlog
// that every exact count of open jobs and pending results has to walk), "few" leaves 100 of them
// waiting, as in a practice whose uploads go through. Jobs arrive one every 5 minutes, so the last
// 24 hours hold the same number of jobs at either size. "day" leaves 100 waiting too, but all its jobs
// arrived within the last 24 hours (a busy practice whose finished jobs stay about a day), so the
// overview's count of the day's jobs meets the whole queue.
//
//   poll_bench [google-benchmark flags]   (the files go to $TMPDIR; the summary follows the runs and
//                                          takes the median when --benchmark_repetitions is given)
//
// CPU time, not wall time: the figures stay comparable on a machine that is busy with other work.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/json/writer.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/uuid.hpp"
#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/app_core/diagnostics.hpp"
#include "velmor_daveziz_lib/app_core/jobs.hpp"
#include "velmor_daveziz_lib/app_core/link.hpp"
#include "velmor_daveziz_lib/app_core/results.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"
#include "velmor_daveziz_lib/bridge/bridge.hpp"
#include "velmor_daveziz_lib/commands/commands.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

namespace {

namespace fs = std::filesystem;
namespace records = proxy_core::records;
namespace app_core = velmor_daveziz_lib::app_core;
namespace views = velmor_daveziz_lib::views;
using proxy_core::util::Uuid;

constexpr int kAccounts = 5;
constexpr int kDevices = 10;
// The queue's times are laid around the time the bench starts, so that the pages' calls through the
// dispatcher, which read the system clock as the program does, find the day's jobs where they are.
// The direct calls' clock stands at half past the hour: the overview counts the rows of the part of
// the day's first hour that is not kept whole, which is longest then.
const std::int64_t kNow = [] {
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return now / 3600 * 3600 + 1800;
}();
constexpr std::int64_t kJobEverySeconds = 300;
constexpr int kFewPending = 100;

enum Filling { kThirdPending = 0, kFewPendingResults = 1, kFullDay = 2 };

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "poll_bench: %s\n", what.c_str());
    std::exit(1);
}

void exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) die(message ? message : "exec");
}

struct Practice {
    test_support::TempDir dir;
    std::unique_ptr<velmor_daveziz_lib::state::AppState> state;
};

// The queue filled with bare statements in one transaction (through the queue's own operations
// 100,000 jobs would take minutes of commits); its schema and indexes come from Queue::open, run
// once more after the filling as the engine's start would.
void fill_queue(const fs::path& path, int jobs, Filling filling) {
    {
        auto created = proxy_core::queue::Queue::open(path);
        if (!created) die(created.error().display());
    }
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
    exec(db, "BEGIN");
    sqlite3_stmt* job = nullptr;
    sqlite3_stmt* result = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO jobs VALUES (?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7)", -1, &job, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO results (uuid, job_uuid, device_id, values_json, attachments_json, uploaded_at, "
                       "patient_match_json, tenant_id, match_state, patient_ref, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, '[]', ?5, ?6, ?7, ?8, '4711', ?9)",
                       -1, &result, nullptr);
    const std::string payload =
        R"({"type":"exam_order","device_id":"dev-1","untersuchungsart":"blutbild","patient":{"nummer":"4711","name":"Muster","vorname":"Max","geburtsdatum":"01.01.1970","geschlecht":"M"}})";
    const std::string values =
        R"([{"name":"HB","wert":"13.5","einheit":"g/dl","referenzbereich":"12-16"},{"name":"LEUKO","wert":"6.1","einheit":"G/l","referenzbereich":"4-10"}])";
    const std::string match = R"({"name":"Muster","vorname":"Max","geburtsdatum":"01.01.1970"})";
    const int pending_every = filling == kThirdPending ? 3 : std::max(1, jobs / kFewPending);
    constexpr std::int64_t kDaySeconds = 24 * 60 * 60;
    for (int i = 0; i < jobs; ++i) {
        const std::string job_id = Uuid::new_v4().to_string();
        const std::string result_id = Uuid::new_v4().to_string();
        const std::string tenant = fmt::format("tenant-{}", i % kAccounts);
        const std::string device = fmt::format("device-{}", i % kDevices);
        const std::int64_t before_now = static_cast<std::int64_t>(jobs - i) * kJobEverySeconds;
        const std::int64_t created =
            kNow - (filling == kFullDay ? before_now * kDaySeconds / (jobs * kJobEverySeconds + 1) : before_now);
        const bool pending = i % pending_every == 0;
        const char* status = pending ? "result_processed" : (i % 50 == 7 ? "failed" : "uploaded");
        if (i >= jobs - 20) status = "awaiting_result";
        sqlite3_bind_text(job, 1, job_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 2, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(job, 3, payload.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(job, 4, status, -1, SQLITE_STATIC);
        sqlite3_bind_int64(job, 5, created);
        sqlite3_bind_int64(job, 6, created + 60);
        sqlite3_bind_text(job, 7, tenant.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(job) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(job);
        if (std::string_view(status) == "awaiting_result" || std::string_view(status) == "failed") continue;
        sqlite3_bind_text(result, 1, result_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 2, job_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 3, device.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 4, values.c_str(), -1, SQLITE_STATIC);
        if (pending) {
            sqlite3_bind_null(result, 5);
        } else {
            sqlite3_bind_int64(result, 5, created + 120);
        }
        sqlite3_bind_text(result, 6, match.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(result, 7, tenant.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(result, 8, pending ? (i % 2 ? "open" : "pending") : "assigned", -1, SQLITE_STATIC);
        sqlite3_bind_int64(result, 9, created + 100);
        if (sqlite3_step(result) != SQLITE_DONE) die(sqlite3_errmsg(db));
        sqlite3_reset(result);
    }
    sqlite3_finalize(job);
    sqlite3_finalize(result);
    exec(db, "COMMIT");
    sqlite3_close_v2(db);
    {
        auto reopened = proxy_core::queue::Queue::open(path);
        if (!reopened) die(reopened.error().display());
    }
}

// 5 bound accounts with their records and 10 devices shared among them, then the queue.
std::unique_ptr<Practice> make_practice(int jobs, Filling filling) {
    auto p = std::make_unique<Practice>();
    fs::create_directories(p->dir / "data/logs");
    auto credentials = std::make_shared<proxy_core::platform::MemoryCredentialStore>();
    p->state = std::make_unique<velmor_daveziz_lib::state::AppState>(
        p->dir / "data", p->dir / "data/logs", "1.0.0",
        velmor_daveziz_lib::state::Services{
            .credentials = credentials, .engines = nullptr, .http = nullptr, .base_url = "http://127.0.0.1:9"});
    const auto update = proxy_core::config_store::update(*p->state->config_handle, [](records::ConfigFile& f) {
        for (int a = 0; a < kAccounts; ++a) {
            records::TenantRecord t;
            t.tenant_id = fmt::format("tenant-{}", a);
            t.company_uuid = Uuid::new_v4().to_string();
            t.company_name = fmt::format("Praxis {}", a);
            t.device_id = 100 + a;
            t.device_name = "Empfang";
            t.lab_request_device_id = fmt::format("device-{}", a);
            f.tenants.push_back(t);
        }
        for (int d = 0; d < kDevices; ++d) {
            records::DeviceConfig device;
            device.id = fmt::format("device-{}", d);
            device.name = fmt::format("Gerät {}", d);
            device.connector = "gdt";
            device.values = {{"export_dir", "/srv/export"}, {"import_dir", "/srv/import"}, {"timeout_minuten", 30}};
            device.shared_with = {f.tenants[static_cast<std::size_t>(d % kAccounts)].company_uuid.value()};
            f.devices.push_back(device);
        }
    });
    if (!update) die(update.error().display());
    for (int a = 0; a < kAccounts; ++a) {
        records::TokenSet tokens{
            .access_token = "a", .refresh_token = "r", .expires_at = 4'000'000'000, .device_client_id = std::nullopt};
        if (!p->state->token_store->upsert_binding(fmt::format("tenant-{}", a), tokens)) die("binding");
    }
    fill_queue(p->state->queue_path, jobs, filling);
    return p;
}

Practice& practice(int jobs, Filling filling) {
    static std::map<std::pair<int, int>, std::unique_ptr<Practice>> made;
    auto& slot = made[{jobs, filling}];
    if (!slot) slot = make_practice(jobs, filling);
    return *slot;
}

const char* filling_name(std::int64_t f) { return f == kThirdPending ? "third" : f == kFullDay ? "day" : "few"; }

void label(benchmark::State& state) {
    if (state.range(1) == kFullDay) {
        state.SetLabel(fmt::format("{} jobs of the last 24 hours, few pending", state.range(0)));
    } else {
        state.SetLabel(fmt::format("{} jobs, {} pending", state.range(0), filling_name(state.range(1))));
    }
}

void BM_get_overview_counters(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    const proxy_core::util::ManualClock clock{proxy_core::util::Clock::WallTime(std::chrono::seconds(kNow))};
    for (auto _ : state) {
        auto counters = app_core::overview_counters(p.state->core(), clock);
        if (!counters) die(counters.error());
        benchmark::DoNotOptimize(views::write_overview_counters(*counters));
    }
    label(state);
}

void BM_get_link_status(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            views::write_link_status(app_core::link_status(p.state->core(), *p.state->engine_slot)));
    }
    label(state);
}

void BM_recent_jobs_200(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    for (auto _ : state) {
        auto jobs = app_core::recent_jobs(p.state->core(), 200);
        if (!jobs || jobs->size() != 200) die("recent_jobs");
        benchmark::DoNotOptimize(proxy_core::json::to_text(*jobs));
    }
    label(state);
}

void BM_list_results_200(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    for (auto _ : state) {
        auto rows = app_core::list_results(p.state->core(), 200);
        if (!rows || rows->size() != 200) die("list_results");
        benchmark::DoNotOptimize(proxy_core::json::to_text(*rows));
    }
    label(state);
}

// The Results page's own call: its 1,000 newest rows, every 5 s while it is shown.
void BM_list_results_1000(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    for (auto _ : state) {
        auto rows = app_core::list_results(p.state->core(), 1000);
        if (!rows || rows->size() != 1000) die("list_results");
        benchmark::DoNotOptimize(proxy_core::json::to_text(*rows));
    }
    label(state);
}

// The queue's part of it: the 1,000 newest result rows read over a kept reader.
void BM_queue_recent_results_1000(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    for (auto _ : state) {
        auto reader = p.state->core().queue_reader->lease();
        if (!reader) die(reader.error().display());
        auto rows = (*reader)->recent_results(1000);
        if (!rows || rows->size() != 1000) die("recent_results");
        benchmark::DoNotOptimize(rows->data());
    }
    label(state);
}

// The same read right after a change committed by another connection, each row only looked at:
// what reading the rows costs when the reader's page cache has to be filled anew.
void commit_a_change(Practice& p);
void BM_queue_visit_results_1000_changed(benchmark::State& state) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    for (auto _ : state) {
        state.PauseTiming();
        commit_a_change(p);
        state.ResumeTiming();
        auto reader = p.state->core().queue_reader->lease();
        if (!reader) die(reader.error().display());
        std::size_t rows = 0;
        auto read = (*reader)->visit_recent_results(1000, [&rows](const proxy_core::queue::ResultView&) { ++rows; });
        if (!read || rows != 1000) die("visit_recent_results");
        benchmark::DoNotOptimize(rows);
    }
    label(state);
}

// The pages' calls as the window makes them, less the web view: the command by name with its JSON
// arguments through the program's dispatcher, run as a task on the command workers, answered as
// the text the page receives. The CPU time is the whole process's, the workers' included.
struct Workers {
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    Workers() {
        for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Workers() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
};

// `between` runs outside the timing before every call (a change to the queue, for example).
void page_call(benchmark::State& state, const char* cmd, nlohmann::json args,
               const std::function<void(Practice&)>& between = {}) {
    auto& p = practice(static_cast<int>(state.range(0)), static_cast<Filling>(state.range(1)));
    static Workers workers;
    // The practice outlives the benchmarks; the context only borrows its state.
    const std::shared_ptr<velmor_daveziz_lib::state::AppState> shared(p.state.get(), [](auto*) {});
    auto context = std::make_shared<velmor_daveziz_lib::commands::Context>(velmor_daveziz_lib::commands::Context{
        shared, velmor_daveziz_lib::commands::Shell{}, workers.io.get_executor()});
    velmor_daveziz_lib::commands::Dispatcher dispatcher(context);
    for (auto _ : state) {
        if (between) {
            state.PauseTiming();
            between(p);
            state.ResumeTiming();
        }
        std::promise<velmor_daveziz_lib::commands::Outcome> answered;
        auto future = answered.get_future();
        const bool found = dispatcher.dispatch(
            cmd, args, velmor_daveziz_lib::bridge::Reply([&answered](velmor_daveziz_lib::commands::Outcome o) {
                answered.set_value(std::move(o));
            }));
        if (!found) die(fmt::format("{} not found", cmd));
        auto outcome = future.get();
        if (!outcome) die(fmt::format("{}: {}", cmd, outcome.error()));
        benchmark::DoNotOptimize(outcome->size());
    }
    label(state);
}

// The same call when every row's text has to be written anew: a device renamed between the calls
// (as after the program's start, the first listing makes every row's text).
void BM_page_list_results_1000_renamed(benchmark::State& state) {
    page_call(state, "list_results", {{"limit", 1000}}, [](Practice& p) {
        static bool odd = false;
        odd = !odd;
        const auto renamed = proxy_core::config_store::update(*p.state->config_handle, [](records::ConfigFile& f) {
            f.devices.at(0).name = odd ? "Gerät 0 neu" : "Gerät 0";
        });
        if (!renamed) die(renamed.error().display());
    });
}

void BM_page_get_link_status(benchmark::State& state) { page_call(state, "get_link_status", nlohmann::json::object()); }
void BM_page_get_overview_counters(benchmark::State& state) {
    page_call(state, "get_overview_counters", nlohmann::json::object());
}
void BM_page_list_accounts(benchmark::State& state) { page_call(state, "list_accounts", nlohmann::json::object()); }
void BM_page_recent_jobs_200(benchmark::State& state) { page_call(state, "recent_jobs", {{"limit", 200}}); }
void BM_page_list_results_1000(benchmark::State& state) { page_call(state, "list_results", {{"limit", 1000}}); }
// The same call when the list changed since the last one: a result's state committed by another
// connection (as the engine's upload does) before every call, so no answer kept from the last one holds.
void BM_page_list_results_1000_changed(benchmark::State& state) {
    page_call(state, "list_results", {{"limit", 1000}}, commit_a_change);
}

// A result's state committed by another connection, as the engine's upload does.
void commit_a_change(Practice& p) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(p.state->queue_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("open");
    exec(db,
         "UPDATE results SET upload_error = CASE WHEN upload_error IS NULL THEN 'validation_error' END "
         "WHERE rowid = (SELECT MAX(rowid) FROM results)");
    sqlite3_close_v2(db);
}

void sizes(benchmark::internal::Benchmark* b) {
    for (int filling : {kThirdPending, kFewPendingResults, kFullDay}) {
        for (int jobs : {10'000, 100'000}) b->Args({jobs, filling});
    }
    b->Unit(benchmark::kMillisecond)->MinTime(0.5);
}

BENCHMARK(BM_get_overview_counters)->Apply(sizes);
BENCHMARK(BM_get_link_status)->Apply(sizes);
BENCHMARK(BM_recent_jobs_200)->Apply(sizes);
BENCHMARK(BM_list_results_200)->Apply(sizes);
BENCHMARK(BM_list_results_1000)->Apply(sizes);
BENCHMARK(BM_queue_recent_results_1000)->Apply(sizes);
BENCHMARK(BM_queue_visit_results_1000_changed)->Apply(sizes);
BENCHMARK(BM_page_get_link_status)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_page_get_overview_counters)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_page_list_accounts)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_page_recent_jobs_200)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_page_list_results_1000)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_page_list_results_1000_changed)->Apply(sizes)->MeasureProcessCPUTime();
BENCHMARK(BM_page_list_results_1000_renamed)->Apply(sizes)->MeasureProcessCPUTime();

// The console report, then one line per call and filling: CPU time at both sizes against its
// targets, and the growth from 10,000 to 100,000 jobs (target at most 3x).
class SummaryReporter final : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            // With repetitions, the median (reported after the single runs) stands for the call.
            if (run.error_occurred) continue;
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
            const std::string name = run.run_name.function_name;
            const auto& args = run.run_name.args;  // "jobs/filling"
            const auto slash = args.find('/');
            const int jobs = std::stoi(args.substr(0, slash));
            const int filling = std::stoi(args.substr(slash + 1));
            cpu_ms_[{name, filling}][jobs] = run.GetAdjustedCPUTime();  // unit: ms
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        std::printf(
            "\nCPU time per call (ms); targets: counters and link status <= 1 at 10k and <= 3 at 100k, "
            "lists <= 2 and <= 3; growth <= 3x\n"
            "(page_list_results_1000: the kept answer; _changed: after one result changed; _renamed: every row "
            "written anew)\n");
        std::printf("%-28s %-8s %10s %10s %8s  %s\n", "call", "pending", "10k jobs", "100k jobs", "growth", "targets");
        for (const auto& [key, by_jobs] : cpu_ms_) {
            const auto& [name, filling] = key;
            const double small = by_jobs.count(10'000) ? by_jobs.at(10'000) : 0;
            const double large = by_jobs.count(100'000) ? by_jobs.at(100'000) : 0;
            const bool poll = name.find("overview") != std::string::npos || name.find("link") != std::string::npos;
            const double small_target = poll ? 1.0 : 2.0;
            const double growth = small > 0 ? large / small : 0;
            const bool met = small <= small_target && large <= 3.0 && growth <= 3.0;
            std::printf("%-28s %-8s %10.3f %10.3f %7.2fx  %s\n", name.substr(3).c_str(), filling_name(filling), small,
                        large, growth, met ? "met" : "NOT met");
        }
    }

private:
    std::map<std::pair<std::string, int>, std::map<int, double>> cpu_ms_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
