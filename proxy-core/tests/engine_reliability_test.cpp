// RELIABILITY TEST: 200 jobs across 3 accounts and 4 simulated GDT devices, with the engine's own
// cloud side (the real Cloud-Link task and upload worker) talking HTTP to a fake cloud on
// 127.0.0.1. The cloud answers now and then with 5xx, lets a few link requests hang until the
// client's time limit ends them, and expires access tokens early (401, then the refresh), while the
// engine is restarted twice in the middle. At the end every result was taken by the cloud exactly
// once per result id, every job has its final status at the cloud, and the queue keeps nothing but
// what retention keeps.
//
// Devices, queue, directories, the GDT connector, the HTTP client and the token store are real.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "connectors_gdt_test_util.hpp"
#include "engine_test_util.hpp"
#include "proxy_core/cloud/cloud_client.hpp"
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/engine/engine.hpp"
#include "proxy_core/http/client.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "test_support/fake_cloud.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

using namespace proxy_core;
using namespace proxy_core::engine;
using fake_cloud::Answer;
using fake_cloud::RecordedRequest;
using fake_cloud::resource_path;
using records::JobStatus;
using util::Uuid;
namespace fs = std::filesystem;

namespace {

constexpr int kJobs = 200;
constexpr std::size_t kOpenAtOnce = 8;
// A hung request holds one of the fake cloud's server threads until the end, so only a few hang.
constexpr int kHangs = 3;
constexpr auto kRequestLimit = std::chrono::milliseconds(1500);

// The cloud of the three accounts, answering the engine's requests through the fake cloud's
// responders. It lets jobs out a few at a time, as new orders come in, and keeps the last status it
// was told of each job and every result it took. Responders run on the server's threads.
class CloudModel {
public:
    struct Faults {
        int server_errors = 0, hangs = 0, expired_tokens = 0, refreshes = 0;
    };

    void add_account(const std::string& tenant) {
        std::lock_guard lock(mutex_);
        issue_tokens(tenant);
    }
    records::TokenSet first_tokens(const std::string& tenant) {
        std::lock_guard lock(mutex_);
        return {"acc-" + tenant + "-1", "ref-" + tenant + "-1", 4'000'000'000, "dev-client"};
    }
    void add_job(const std::string& tenant, const Uuid& id, const records::JobPayload& payload) {
        std::lock_guard lock(mutex_);
        order_.push_back(id);
        jobs_[id] = Job{tenant, nlohmann::json::parse(records::write_job_payload(payload)), std::nullopt, false};
    }
    // While closed, uploads are answered 503 and none is taken: the engine is restarted only when
    // every result the cloud took has been booked, so that a stop never cuts a taken upload short
    // (a cut one would be sent again, the at-least-once the protocol allows, not a fault).
    void close_uploads(bool closed) {
        std::lock_guard lock(mutex_);
        uploads_closed_ = closed;
    }

    void install(fake_cloud::FakeCloud& cloud) {
        auto route = [this](Answer (CloudModel::*handler)(const RecordedRequest&, const std::string&)) {
            return [this, handler](const RecordedRequest& r) {
                std::lock_guard lock(mutex_);
                const auto tenant = tenant_of(r);
                if (!tenant) return Answer::text(401, "");
                return (this->*handler)(r, *tenant);
            };
        };
        cloud.respond("GET", resource_path("me"), route(&CloudModel::me));
        cloud.respond("POST", resource_path("hello"), route(&CloudModel::hello));
        cloud.respond("GET", resource_path("jobs"), route(&CloudModel::jobs));
        cloud.respond("GET", resource_path("customers/lookup"), route(&CloudModel::lookup));
        cloud.respond("POST", resource_path("results"), route(&CloudModel::results));
        std::vector<Uuid> ids;
        {
            std::lock_guard lock(mutex_);
            ids = order_;
        }
        for (const auto& id : ids) {
            cloud.respond("POST", resource_path("jobs/" + id.to_string() + "/status"), route(&CloudModel::status));
        }
        cloud.respond("POST", fake_cloud::kTokenPath, [this](const RecordedRequest& r) {
            std::lock_guard lock(mutex_);
            return refresh(r);
        });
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
    // Result id -> how often the cloud took it, and the job each was taken for.
    std::map<Uuid, int> taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }
    std::map<Uuid, std::set<Uuid>> results_of_jobs() {
        std::lock_guard lock(mutex_);
        return results_of_job_;
    }
    Faults faults() {
        std::lock_guard lock(mutex_);
        return faults_;
    }

private:
    struct Job {
        std::string tenant;
        nlohmann::json payload;
        std::optional<JobStatus> last;
        bool released;
    };
    static bool final_(const Job& job) { return job.last && records::is_final(*job.last); }

    // The account whose valid access token the request carries; none gives 401.
    std::optional<std::string> tenant_of(const RecordedRequest& r) const {
        const auto auth = r.header("Authorization");
        const std::string bearer = "Bearer ";
        if (!auth || auth->rfind(bearer, 0) != 0) return std::nullopt;
        auto it = access_.find(auth->substr(bearer.size()));
        if (it == access_.end()) return std::nullopt;
        return it->second;
    }

    void issue_tokens(const std::string& tenant) {
        const int n = ++generation_[tenant];
        access_["acc-" + tenant + "-" + std::to_string(n)] = tenant;
        refresh_[tenant] = {"ref-" + tenant + "-" + std::to_string(n),
                            n > 1 ? "ref-" + tenant + "-" + std::to_string(n - 1) : std::string()};
    }

    // What a request of a link or an upload meets before it is served: mostly nothing; now and
    // then a 5xx, an access token that the cloud let run out early, or (a few times, on the link's
    // own requests only, whose time limit ends them) no answer at all.
    std::optional<Answer> fault(const RecordedRequest& r, bool may_hang) {
        const int roll = static_cast<int>(rng_() % 1000);
        if (roll < 80) {
            ++faults_.server_errors;
            return Answer::text(roll % 2 ? 503 : 500, "Wartung");
        }
        if (roll < 110) {
            ++faults_.expired_tokens;
            access_.erase(r.header("Authorization")->substr(7));
            return Answer::text(401, "");
        }
        if (may_hang && roll < 125 && faults_.hangs < kHangs) {
            ++faults_.hangs;
            return Answer::hang();
        }
        return std::nullopt;
    }

    nlohmann::json open_list(const std::string& tenant) {
        std::size_t open = 0;
        for (const auto& id : order_) open += jobs_[id].released && !final_(jobs_[id]);
        nlohmann::json list = nlohmann::json::array();
        for (const auto& id : order_) {
            Job& job = jobs_[id];
            if (!job.released && open < kOpenAtOnce) {
                job.released = true;
                ++open;
            }
            if (job.released && !final_(job) && job.tenant == tenant) {
                list.push_back({{"job_id", id.to_string()}, {"payload", job.payload}});
            }
        }
        return {{"jobs", list}};
    }

    Answer me(const RecordedRequest&, const std::string& tenant) {
        return Answer::data({{"company", {{"uuid", "C" + tenant}, {"name", "Praxis " + tenant}}}});
    }
    Answer hello(const RecordedRequest& r, const std::string&) {
        if (auto f = fault(r, false)) return *f;
        return Answer::data({{"ok", true}});
    }
    Answer jobs(const RecordedRequest& r, const std::string& tenant) {
        if (auto f = fault(r, true)) return *f;
        return Answer::data(open_list(tenant));
    }
    Answer status(const RecordedRequest& r, const std::string& tenant) {
        if (auto f = fault(r, true)) return *f;
        const std::string prefix = resource_path("jobs/");
        const auto id = Uuid::parse(r.path.substr(prefix.size(), 36));
        const auto body = nlohmann::json::parse(r.body, nullptr, false);
        auto it = id ? jobs_.find(*id) : jobs_.end();
        if (it == jobs_.end() || it->second.tenant != tenant || !body.contains("status")) {
            ADD_FAILURE() << "status report the cloud cannot place: " << r.path << " " << r.body;
            return Answer::text(400, "");
        }
        const auto reported = records::job_status_from_wire(body.at("status").get<std::string>());
        if (!reported) {
            ADD_FAILURE() << "unknown status " << r.body;
            return Answer::text(400, "");
        }
        if (!final_(it->second)) it->second.last = *reported;
        return Answer::data(open_list(tenant));
    }
    Answer lookup(const RecordedRequest& r, const std::string&) {
        if (auto f = fault(r, false)) return *f;
        return Answer::data({{"customer", {{"id", "k-" + r.query}, {"record_url", "https://c/k"}}}});
    }
    Answer results(const RecordedRequest& r, const std::string&) {
        if (uploads_closed_) return Answer::text(503, "Wartung");
        if (auto f = fault(r, false)) return *f;
        for (const auto& part : r.parts()) {
            if (part.name != "meta") continue;
            const auto meta = nlohmann::json::parse(part.data, nullptr, false);
            if (!meta.is_object() || !meta.contains("result_id") || !meta.at("result_id").is_string()) break;
            const auto result = Uuid::parse(meta.at("result_id").get<std::string>());
            if (!result) break;
            ++taken_[*result];
            if (meta.contains("job_id") && meta.at("job_id").is_string()) {
                if (auto job = Uuid::parse(meta.at("job_id").get<std::string>())) results_of_job_[*job].insert(*result);
            }
            return Answer::data({{"skipped", nlohmann::json::array()}});
        }
        ADD_FAILURE() << "upload without a readable meta part";
        return Answer::text(400, "");
    }
    Answer refresh(const RecordedRequest& r) {
        // The body is a form; the refresh token stands after "refresh_token=" up to the next '&'.
        const std::string key = "refresh_token=";
        const auto at = r.body.find(key);
        const std::string given = at == std::string::npos
                                      ? std::string()
                                      : r.body.substr(at + key.size(), r.body.find('&', at) - at - key.size());
        for (auto& [tenant, valid] : refresh_) {
            // The previous refresh token still counts once: an answer the engine's stop cut off
            // must not lock the account out.
            if (given.empty() || (given != valid.first && given != valid.second)) continue;
            issue_tokens(tenant);
            ++faults_.refreshes;
            const int n = generation_[tenant];
            return Answer::json(200, {{"access_token", "acc-" + tenant + "-" + std::to_string(n)},
                                      {"refresh_token", "ref-" + tenant + "-" + std::to_string(n)},
                                      {"expires_in", 3600}});
        }
        ADD_FAILURE() << "refresh with a token the cloud never issued or has replaced twice";
        return Answer::oauth_error(400, "invalid_grant");
    }

    std::mutex mutex_;
    std::vector<Uuid> order_;
    std::map<Uuid, Job> jobs_;
    std::map<std::string, std::string> access_;                         // access token -> account
    std::map<std::string, std::pair<std::string, std::string>> refresh_;  // account -> current, previous
    std::map<std::string, int> generation_;
    std::map<Uuid, int> taken_;
    std::map<Uuid, std::set<Uuid>> results_of_job_;
    bool uploads_closed_ = false;
    Faults faults_;
    std::mt19937 rng_{20261219};
};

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
                gdt_test::write_bytes(staging,
                                      gdt_test::gdt_bytes({{8000, "6310"}, {3000, std::string(*patient)}, {8410, "K"}},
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

TEST(EngineReliability, TwoHundredJobsThroughCloudFaultsAndTwoRestartsEndUploadedOnce) {
    test_support::TempDir dir{"engine-reliability"};
    engine_test::Runtime runtime(4);
    fake_cloud::FakeCloud cloud;
    CloudModel model;
    auto keyring = std::make_shared<platform::MemoryCredentialStore>();
    auto tokens = std::make_shared<token_store::TokenStore>(keyring);
    auto http = std::make_shared<http::Client>();
    auto store = engine_test::config_store_at(dir.path() / "config.bin");
    const std::vector<std::string> accounts{"A", "B", "C"};
    ASSERT_TRUE(config_store::update(*store, [&](records::ConfigFile& file) {
        for (const auto& a : accounts) file.tenants.push_back(engine_test::tenant(a, "C" + a));
    }));
    for (const auto& a : accounts) {
        model.add_account(a);
        ASSERT_TRUE(tokens->upsert_binding(a, model.first_tokens(a)));
    }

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
        config.values = test_support::GdtValues(base / "export", base / "import").watched().retry_ms(20);
        devices.push_back(EngineDevice{config, "gdt", {true, true}});
    }
    const std::vector<std::pair<std::string, std::string>> routes{
        {"A", "D1"}, {"B", "D2"}, {"C", "D3"}, {"A", "D4"}, {"B", "D4"}};
    for (int i = 0; i < kJobs; ++i) {
        const auto& [tenant, device] = routes[static_cast<std::size_t>(i) % routes.size()];
        model.add_job(
            tenant, Uuid::new_v4(),
            records::ExamOrder{device, "EKG", records::Patient{"P" + std::to_string(i), "M", "E", "01011980", "2"}});
    }
    model.install(cloud);

    auto registry = std::make_shared<DavezizorRegistry>();
    registry->register_connector(std::make_shared<connectors::gdt::GdtDavezizor>(dir.path() / "spool"));
    auto make_config = [&] {
        EngineConfig c;
        c.queue_path = dir.path() / "queue.sqlite";
        c.spool_dir = dir.path() / "spool";
        c.archive_dir = dir.path() / "archiv";
        c.devices = devices;
        c.base_url = cloud.base_url();
        c.app_version = "3.0.0";
        // Each run starts from the tokens the last one left in the store, as the program does.
        for (const auto& a : accounts) {
            c.bindings.push_back(EngineBinding{
                a, std::make_shared<cloud::CloudClient>(cloud.base_url(), http, tokens, a, *tokens->tokens_for(a))});
        }
        c.settings.abruf_sekunden = 1;
        c.link_backoff = cloud::LinkBackoff{.jitter = 0.3,
                                            .request_timeout = kRequestLimit,
                                            .initial_backoff = std::chrono::milliseconds(50),
                                            .max_backoff = std::chrono::milliseconds(400)};
        c.upload_retry = upload::RetryPolicy{std::chrono::milliseconds(20), std::chrono::milliseconds(80), 3};
        c.upload_sweep_interval = std::chrono::milliseconds(50);
        c.token_store = tokens;
        c.config_store = store;
        c.registry = registry;
        c.http_client = http;
        return c;  // no link and no upload body: the engine's own
    };
    auto start = [&] {
        auto started = runtime.run(Engine::start(make_config()));
        if (!started) throw std::runtime_error(started.error().display());
        return std::move(*started);
    };
    auto queue_holds = [&](auto&& condition) {
        auto q = queue::Queue::open(dir.path() / "queue.sqlite");
        return q && condition(*q);
    };
    // Every result the cloud took is marked uploaded and its job too: nothing taken is unbooked.
    auto taken_is_booked = [&](queue::Queue& q) {
        for (const auto& [job, results] : model.results_of_jobs()) {
            auto row = q.job_by_uuid(job);
            if (!row || !*row || (*row)->status != JobStatus::Uploaded) return false;
            for (const auto& result : results) {
                auto r = q.get_result(result);
                if (!r || !*r || !(*r)->uploaded_at) return false;
            }
        }
        return true;
    };

    Devices simulated(device_dirs);
    Engine engine = start();
    for (std::size_t restart_at : {std::size_t{70}, std::size_t{140}}) {
        ASSERT_TRUE(engine_test::eventually([&] { return model.finished() >= restart_at; }, std::chrono::seconds(60)))
            << model.finished();
        model.close_uploads(true);
        ASSERT_TRUE(engine_test::eventually([&] { return queue_holds(taken_is_booked); }, std::chrono::seconds(60)));
        runtime.run(engine.stop());
        model.close_uploads(false);
        engine = start();
    }
    ASSERT_TRUE(engine_test::eventually([&] { return model.finished() == kJobs; }, std::chrono::seconds(60)))
        << model.finished();
    // The last reports settle; then nothing is left but what retention keeps.
    ASSERT_TRUE(engine_test::eventually(
        [&] {
            return queue_holds([&](queue::Queue& q) {
                auto pending = q.pending_results();
                if (!pending || !pending->empty()) return false;
                for (const auto& a : accounts) {
                    auto reports = q.pending_status_entries(a);
                    if (!reports || !reports->empty()) return false;
                }
                return true;
            });
        },
        std::chrono::seconds(60)));
    runtime.run(engine.stop());

    for (const auto& [id, last] : model.last_statuses()) EXPECT_EQ(last, JobStatus::Uploaded) << id.to_string();
    const auto taken = model.taken();
    EXPECT_EQ(taken.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [result, count] : taken) EXPECT_EQ(count, 1) << result.to_string();
    const auto results = model.results_of_jobs();
    EXPECT_EQ(results.size(), static_cast<std::size_t>(kJobs));
    for (const auto& [job, ids] : results) EXPECT_EQ(ids.size(), 1u) << job.to_string();
    // The faults did happen, each kind of them.
    const auto faults = model.faults();
    EXPECT_GT(faults.server_errors, 0);
    EXPECT_EQ(faults.hangs, kHangs);
    EXPECT_GT(faults.expired_tokens, 0);
    EXPECT_GT(faults.refreshes, 0);

    auto q = queue::Queue::open(dir.path() / "queue.sqlite");
    ASSERT_TRUE(q);
    EXPECT_TRUE(
        q->open_jobs_for_tenants(accounts, {JobStatus::Received, JobStatus::SentToDevice, JobStatus::AwaitingResult})
            ->empty());
    EXPECT_TRUE(q->pending_results()->empty());
    for (const auto& base : device_dirs) {
        EXPECT_FALSE(fs::exists(base / "import" / "fehlgeschlagen")) << base;
    }
}
