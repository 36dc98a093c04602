#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"
#include "velmor_daveziz_lib/sentry_report/log_layer.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "capture_server.hpp"
#include "manual_clock.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/event_log/event_log.hpp"
#include "proxy_core/platform/system_info.hpp"
#include "test_support/temp_dir.hpp"

namespace sr = velmor_daveziz_lib::sentry_report;
namespace cs = proxy_core::config_store;
using capture::CaptureServer;
using proxy_core::event_log::EventEntry;
using proxy_core::event_log::EventLevel;
using proxy_core::records::TenantRecord;
using test_clock::ManualClock;

namespace {

class FixedKey final : public cs::ConfigKeySource {
public:
    std::expected<cs::Key, std::string> get_key() const override {
        cs::Key key{};
        key.fill(7);
        return key;
    }
};

// A real config.bin in a temporary directory, and a count of how often the accounts were read.
struct Config {
    test_support::TempDir dir{"velmor-sentry"};
    std::shared_ptr<cs::ConfigStore> store =
        std::make_shared<cs::ConfigStore>(dir / "config.bin", std::make_unique<FixedKey>());
    std::shared_ptr<std::atomic<int>> reads = std::make_shared<std::atomic<int>>(0);

    void set_tenants(std::vector<TenantRecord> tenants) {
        ASSERT_TRUE(cs::update(*store, [&](cs::ConfigFile& c) { c.tenants = tenants; }));
    }
    sr::TenantSource source() const {
        return [inner = sr::config_store_tenants(store), reads = reads] {
            ++*reads;
            return inner();
        };
    }
};

TenantRecord tenant(std::string id, std::optional<std::int64_t> device_id) {
    TenantRecord t;
    t.tenant_id = std::move(id);
    t.company_uuid = "5b1f3a2e-8c4d-4f6a-9b7e-0123456789ab";
    t.company_name = "Praxis Dr. Huber";
    t.device_id = device_id;
    return t;
}

EventEntry entry(EventLevel level, std::string code, std::string message, std::optional<std::string> tenant = {}) {
    return EventEntry{
        .ts = 0, .level = level, .code = std::move(code), .message = std::move(message), .tenant_id = tenant};
}

struct Fixture {
    CaptureServer server;
    ManualClock clock;
    sr::ErrorReporting reporting{settings()};

    sr::ReportingSettings settings() const {
        sr::ReportingSettings s;
        s.dsn = server.dsn();
        s.environment = "prod";
        s.os = std::string(sr::running_os());
        s.arch = std::string(proxy_core::platform::build_architecture());
        s.clock = clock.fn();
        return s;
    }
    Fixture() { EXPECT_EQ(reporting.init("1.0.0"), std::nullopt); }
    void flush() { ASSERT_TRUE(reporting.client()->flush(capture::kPatience)); }
    std::vector<nlohmann::json> events() {
        flush();
        return server.items("event");
    }
    // Reports an error entry; its one event carries exactly one breadcrumb, a warning of `category`
    // saying `message`, without its data.
    void expect_one_warning_crumb(const char* category, const char* message) {
        reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler"), {});
        const auto sent = events();
        ASSERT_EQ(sent.size(), 1u);
        const auto& crumbs = sent[0].at("breadcrumbs").at("values");
        ASSERT_EQ(crumbs.size(), 1u);
        EXPECT_EQ(crumbs[0].at("category"), category);
        EXPECT_EQ(crumbs[0].at("message"), message);
        EXPECT_EQ(crumbs[0].at("level"), "warning");
        EXPECT_FALSE(crumbs[0].contains("data"));
    }
};

}  // namespace

TEST(SentryReport, FortyErrorsWhileUndecided) {
    for (const bool consent : {true, false}) {
        Fixture f;
        auto log = proxy_core::event_log::make_event_log();
        log->set_listener([&](const EventEntry& e) { f.reporting.report_event_entry(e, {}); });
        for (int i = 0; i < 40; ++i) {
            log->push(EventLevel::Error, "upload_failed", fmt::format("Kunde 100000{} nicht gefunden ({})", i, i));
        }
        EXPECT_EQ(f.reporting.held_events(), 32u);
        f.flush();
        EXPECT_TRUE(f.server.requests().empty());

        f.reporting.set_enabled(consent);
        EXPECT_EQ(f.reporting.held_events(), 0u);
        const auto events = f.events();
        if (!consent) {
            EXPECT_TRUE(f.server.requests().empty());
            continue;
        }
        ASSERT_EQ(events.size(), 32u);
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].at("message"), fmt::format("Kunde <zahl> nicht gefunden ({})", i));
        }
        EXPECT_EQ(f.server.items("session").size(), 1u);
    }
}

TEST(SentryReport, BreadcrumbsFromUndecidedTimesGoWithTheNextEventScrubbedWithoutData) {
    Fixture f;
    f.reporting.add_breadcrumb(sr::Breadcrumb{.timestamp = {},
                                              .type = "default",
                                              .category = "proxy_core::upload",
                                              .level = sr::Level::Warning,
                                              .message = "Datei /home/a/b.gdt fehlt",
                                              .data = {{"patient", "Huber"}}});
    f.reporting.set_enabled(true);
    ASSERT_NO_FATAL_FAILURE(f.expect_one_warning_crumb("proxy_core::upload", "Datei <pfad> fehlt"));
}

TEST(SentryReport, ConsentOffStoresAndSendsNothing) {
    Fixture f;
    f.reporting.set_enabled(true);
    auto begun_with_consent = f.reporting.start_transaction("job.dispatch", "proxy_core::engine");
    EXPECT_TRUE(begun_with_consent.sampled());
    f.reporting.set_enabled(false);
    f.flush();
    const auto before = f.server.requests().size();  // the session's start and end

    f.reporting.add_breadcrumb(sr::Breadcrumb{
        .timestamp = {}, .type = {}, .category = {}, .level = sr::Level::Error, .message = "x", .data = {}});
    EXPECT_TRUE(f.reporting.client()->breadcrumbs().empty());
    EXPECT_FALSE(f.reporting.start_transaction("engine.start", "proxy_core::engine").sampled());
    begun_with_consent.finish();
    f.reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler"), {});
    EXPECT_FALSE(f.reporting.capture_event(sr::Event{}));
    f.flush();
    EXPECT_EQ(f.server.requests().size(), before);
    EXPECT_TRUE(f.server.items("event").empty());
    EXPECT_TRUE(f.server.items("transaction").empty());
}

TEST(SentryReport, SpansAreRecordedOnlyWhenTheyBeginWithConsent) {
    Fixture f;
    auto undecided = f.reporting.start_transaction("app.start", "velmor_daveziz_lib");
    f.reporting.set_enabled(true);
    undecided.finish();
    auto on = f.reporting.start_transaction("job.dispatch", "proxy_core::engine");
    on.finish();
    f.flush();
    const auto txs = f.server.items("transaction");
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].at("transaction"), "job.dispatch");
    EXPECT_EQ(txs[0].at("tags").at("os"), "linux");
}

TEST(SentryReport, OnlyErrorActivitiesOtherThanPanicBecomeReports) {
    Fixture f;
    f.reporting.set_enabled(true);
    f.reporting.report_event_entry(entry(EventLevel::Info, "engine_started", "Engine gestartet"), {});
    f.reporting.report_event_entry(entry(EventLevel::Warn, "device_busy", "Gerät belegt"), {});
    f.reporting.report_event_entry(entry(EventLevel::Error, "panic", "Absturz"), {});
    f.reporting.report_event_entry(entry(EventLevel::Error, "engine_restart_failed", "Kein Token vorhanden"), {});
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(e.at("level"), "error");
    EXPECT_EQ(e.at("message"), "Kein Token vorhanden");
    EXPECT_EQ(e.at("fingerprint"), nlohmann::json::array({"engine_restart_failed"}));
    EXPECT_EQ(e.at("tags"), (nlohmann::json{{"code", "engine_restart_failed"},
                                            {"os", std::string(sr::running_os())},
                                            {"arch", std::string(proxy_core::platform::build_architecture())}}));
    EXPECT_EQ(e.at("release"), "1.0.0");
    EXPECT_EQ(e.at("environment"), "prod");
}

TEST(SentryReport, AccountTagsComeFromTheConfigurationAndAreScrubbed) {
    Fixture f;
    Config config;
    config.set_tenants({tenant("t-large", 123456789), tenant("t-small", 4711), tenant("t-negative", -42)});
    f.reporting.set_enabled(true);
    for (const char* t : {"t-large", "t-small", "t-negative", "t-unknown"}) {
        f.reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler", t), config.source());
    }
    const auto events = f.events();
    ASSERT_EQ(events.size(), 4u);
    const auto& large = events[0].at("tags");
    EXPECT_EQ(large.at("tenant_id"), "t-large");
    EXPECT_EQ(large.at("connected_device_id"), "<zahl>");
    EXPECT_EQ(large.at("company_uuid"), "5b1f3a2e-8c4d-4f6a-9b7e-0123456789ab");
    EXPECT_EQ(large.at("account"), "Praxis Dr. Huber");
    EXPECT_EQ(events[1].at("tags").at("connected_device_id"), "4711");
    EXPECT_EQ(events[2].at("tags").at("connected_device_id"), "-42");
    EXPECT_EQ(events[3].at("tags"),
              (nlohmann::json{{"code", "upload_failed"},
                              {"tenant_id", "t-unknown"},
                              {"os", std::string(sr::running_os())},
                              {"arch", std::string(proxy_core::platform::build_architecture())}}));
}

TEST(SentryReport, AccountDataIsReadOncePerAccountPer60Seconds) {
    Fixture f;
    Config config;
    config.set_tenants({tenant("t1", 4711), tenant("t2", 4712)});
    f.reporting.set_enabled(true);
    auto report = [&](const char* t) {
        f.reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler", t), config.source());
    };
    report("t1");
    EXPECT_EQ(*config.reads, 1);
    f.clock.advance(std::chrono::milliseconds(59'999));
    report("t1");
    EXPECT_EQ(*config.reads, 1);
    report("t2");  // another account has an entry of its own
    EXPECT_EQ(*config.reads, 2);
    f.clock.advance(std::chrono::milliseconds(1'001));  // 61 s after the first lookup
    report("t1");
    EXPECT_EQ(*config.reads, 3);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_TRUE(e.at("tags").contains("connected_device_id"));
}

TEST(SentryReport, AnAccountAddedAfterAMissGetsItsTagsOnceTheMissIs60SecondsOld) {
    Fixture f;
    Config config;
    f.reporting.set_enabled(true);
    auto report = [&] {
        f.reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler", "t1"), config.source());
    };
    report();
    config.set_tenants({tenant("t1", 4711)});
    f.clock.advance(std::chrono::milliseconds(59'999));
    report();
    f.clock.advance(std::chrono::milliseconds(1));  // exactly 60 s
    report();
    const auto events = f.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_FALSE(events[0].at("tags").contains("account"));
    EXPECT_FALSE(events[1].at("tags").contains("account"));
    EXPECT_EQ(events[2].at("tags").at("account"), "Praxis Dr. Huber");
    EXPECT_EQ(*config.reads, 2);
}

TEST(SentryReport, UnreadableConfigurationGivesReportsWithoutAccountDataAndIsCached) {
    Fixture f;
    Config config;
    config.set_tenants({tenant("t1", 4711)});
    test_support::write_file(config.dir / "config.bin", "VLP1 not a sealed file");
    f.reporting.set_enabled(true);
    for (int i = 0; i < 2; ++i) {
        f.reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler", "t1"), config.source());
    }
    EXPECT_EQ(*config.reads, 1);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].at("tags").at("tenant_id"), "t1");
    EXPECT_FALSE(events[0].at("tags").contains("account"));
}

TEST(SentryReport, BuildWithoutUsableEndpointWarnsAndSendsNothing) {
    struct Case {
        std::optional<std::string> dsn;
        std::string_view warning;
    };
    const Case cases[] = {
        {std::nullopt, sr::kNotConfiguredWarning},
        {"not a dsn", sr::kInvalidDsnWarning},
        {"https://errors.example/42", sr::kInvalidDsnWarning},
    };
    for (const auto& c : cases) {
        sr::ReportingSettings s;
        s.dsn = c.dsn;
        sr::ErrorReporting reporting(s);
        EXPECT_EQ(reporting.init("1.0.0"), std::string(c.warning));
        EXPECT_EQ(reporting.client(), nullptr);
        reporting.set_enabled(true);
        EXPECT_EQ(reporting.consent(), sr::Consent::On);
        reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler"), {});
        EXPECT_FALSE(reporting.capture_event(sr::Event{}));
        reporting.set_enabled(false);
        EXPECT_EQ(reporting.consent(), sr::Consent::Off);
        reporting.shutdown();
    }
}

TEST(SentryReport, TheProgramsBuiltInEndpointIsThePlaceholder) {
    // This build carries no error-report project: the warning goes to the set-up.
    EXPECT_EQ(sr::init_error_reporting("1.0.0"), std::string(sr::kNotConfiguredWarning));
    EXPECT_EQ(sr::program_settings().environment, "prod");
    // Consent switching and the listener still work; without a client nothing is held or sent.
    Config config;
    auto log = proxy_core::event_log::make_event_log();
    log->set_listener(sr::event_log_listener(config.store));
    sr::set_enabled(false);
    log->push(EventLevel::Error, "upload_failed", "Fehler");
    sr::set_enabled(true);
    EXPECT_EQ(sr::process_reporting().consent(), sr::Consent::On);
    EXPECT_EQ(sr::process_reporting().held_events(), 0u);
    sr::shutdown();
}

TEST(SentryReport, SecondInitKeepsTheFirstClient) {
    Fixture f;
    sr::Client* first = f.reporting.client();
    EXPECT_EQ(f.reporting.init("2.0.0"), std::nullopt);
    EXPECT_EQ(f.reporting.client(), first);
    EXPECT_EQ(first->options().release, "1.0.0");
}

TEST(SentryReport, SetEnabledAgainRestartsOrEndsTheSession) {
    Fixture f;
    f.reporting.set_enabled(true);
    f.reporting.set_enabled(true);
    f.reporting.set_enabled(false);
    f.reporting.set_enabled(false);
    f.flush();
    std::vector<std::string> statuses;
    for (const auto& s : f.server.items("session")) statuses.push_back(s.at("status"));
    // start; end of the first and start of the second; end of the second; nothing running.
    EXPECT_EQ(statuses, (std::vector<std::string>{"ok", "exited", "ok", "exited"}));
}

TEST(SentryReport, ShutdownEndsTheSessionAndDoesNotWaitForAHangingService) {
    Fixture f;
    f.reporting.set_enabled(true);
    f.flush();
    f.server.hold();
    f.reporting.report_event_entry(entry(EventLevel::Error, "upload_failed", "Fehler"), {});
    ASSERT_TRUE(f.server.wait_for_waiting(1));
    // The service never answers while shutdown runs: it returns after its limit all the same.
    f.reporting.shutdown(std::chrono::milliseconds(200));
    f.server.release();
    EXPECT_FALSE(f.reporting.capture_event(sr::Event{}));
}

TEST(SentryReport, ShutdownSendsTheSessionEnd) {
    Fixture f;
    f.reporting.set_enabled(true);
    f.reporting.shutdown();
    ASSERT_TRUE(f.server.wait_for_requests(2));
    const auto sessions = f.server.items("session");
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_EQ(sessions[1].at("status"), "exited");
}

// The logging facility's error-report layer: a warning travels as a breadcrumb with the next report
// (scrubbed, without data) and is never a report of its own; nested spans of the program's modules
// arrive as one transaction with its child; a library's span records nothing.
TEST(SentryReport, LogLayerTurnsWarningsIntoBreadcrumbsAndSpansIntoTransactions) {
    namespace vlog = proxy_core::log;
    Fixture f;
    f.reporting.set_enabled(true);
    vlog::Logger logger(vlog::Filter::at_least(vlog::Level::Info), {});
    logger.set_error_report_layer(std::make_shared<sr::ErrorReportLayer>(f.reporting));

    logger.event(vlog::Level::Warn, "proxy_core::watcher", "Datei /srv/import/ERG.gdt bleibt liegen",
                 {{"file", "ERG.gdt"}});
    logger.event(vlog::Level::Info, "proxy_core::watcher", "kein Brotkrumen");
    {
        vlog::Span outer(logger, vlog::Level::Info, "proxy_core::engine", "job.dispatch");
        { vlog::Span inner(logger, vlog::Level::Info, "proxy_core::upload", "result.upload"); }
        { vlog::Span library(logger, vlog::Level::Info, "hyper::client", "connect"); }
    }
    f.flush();
    EXPECT_TRUE(f.server.items("event").empty());

    ASSERT_NO_FATAL_FAILURE(f.expect_one_warning_crumb("proxy_core::watcher", "Datei <pfad> bleibt liegen"));

    const auto txs = f.server.items("transaction");
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].at("transaction"), "job.dispatch");
    ASSERT_EQ(txs[0].at("spans").size(), 1u);
    EXPECT_EQ(txs[0].at("spans")[0].at("op"), "result.upload");
}
