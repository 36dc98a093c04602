/*
 * Exercises the logger through its macros, spans and process-wide instance, with recording sinks
 * in place of real outputs. A capture installs itself as the process logger for its scope, so
 * macros and spans that name no logger reach it, and on destruction it restores what was there
 * before. Other tests pass a logger explicitly to control its clock. Events carry the spans open
 * on their own thread, and the optional report layer sees a narrower selection than the ordinary
 * sinks.
 */
#include "proxy_core/log/log.hpp"
#include "proxy_core/log/recording_sink.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vlog = proxy_core::log;
using vlog::Level;

namespace {

// Counts the evaluations of macro arguments; tests reset it before use because it is shared by the
// whole program.
int g_formatted = 0;
std::string counted(std::string text) {
    ++g_formatted;
    return text;
}

}  // namespace

// The macros must ask the filter before they evaluate their arguments. If they became plain
// functions, the arguments would be built for refused events too and the count would no longer be
// 0.
TEST(LogLogger, RefusedEventsBuildNeitherMessageNorFields) {
    vlog::CaptureLogs logs(vlog::Filter::at_least(Level::Info));
    g_formatted = 0;
    VELMOR_LOG_DEBUG("proxy_core::engine", counted("m"), {"f", counted("v")});
    VELMOR_LOG_TRACE("proxy_core::engine", counted("m"));
    EXPECT_EQ(g_formatted, 0);
    EXPECT_FALSE(vlog::enabled(Level::Debug, "proxy_core::engine"));
    VELMOR_LOG_INFO("proxy_core::engine", counted("m"), {"f", counted("v")});
    // One evaluation for the message and one for the field value; a higher count would mean that
    // an argument is evaluated twice.
    EXPECT_EQ(g_formatted, 2);
    ASSERT_EQ(logs.events().size(), 1u);
}

TEST(LogLogger, RecordingSinkKeepsEventsWithTheirSpans) {
    vlog::CaptureLogs logs;
    {
        vlog::Span import(Level::Info, "proxy_core::connectors::gdt", "connector.gdt.import", {{"file", "ERG.gdt"}});
        VELMOR_LOG_WARN("proxy_core::connectors::gdt", "Anhang fehlt", {"reference", "a.pdf"}, {"size", 3});
        // Another thread has spans of its own, none of this one's.
        std::thread([] { VELMOR_LOG_INFO("proxy_core::watcher", "neben"); }).join();
    }
    VELMOR_LOG_ERROR("proxy_core::engine", "ohne");

    const auto events = logs.events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].level, Level::Warn);
    EXPECT_EQ(events[0].target, "proxy_core::connectors::gdt");
    EXPECT_EQ(events[0].message, "Anhang fehlt");
    ASSERT_NE(events[0].field("reference"), nullptr);
    // text() gives the bare string, while formatted() gives the form used in a log line, with
    // quotes around strings, as the span's field further down shows.
    EXPECT_EQ(events[0].field("reference")->text(), "a.pdf");
    EXPECT_EQ(events[0].field("size")->formatted(), "3");
    EXPECT_EQ(events[0].field("missing"), nullptr);
    EXPECT_EQ(events[0].span_names(), std::vector<std::string>{"connector.gdt.import"});
    EXPECT_EQ(events[0].spans[0].fields[0].value.formatted(), "\"ERG.gdt\"");
    EXPECT_TRUE(events[1].spans.empty());
    EXPECT_EQ(events[1].target, "proxy_core::watcher");
    EXPECT_TRUE(events[2].spans.empty());
    // The history notes entering with a plus and leaving with a minus.
    EXPECT_EQ(logs.sink().span_history(), (std::vector<std::string>{"+connector.gdt.import", "-connector.gdt.import"}));
}

TEST(LogLogger, SpansAreTimedByTheLoggersClock) {
    proxy_core::util::ManualClock clock;
    const auto sink = std::make_shared<vlog::RecordingSink>();
    vlog::Logger logger(vlog::Filter::at_least(Level::Info), {sink}, clock);
    // Moves the clock away from its start, so an entry time that was never set would give 7
    // seconds below instead of 2.
    clock.advance(std::chrono::seconds(5));
    vlog::Span upload(logger, Level::Info, "proxy_core::upload", "result.upload");
    clock.advance(std::chrono::seconds(2));
    logger.event(Level::Info, "proxy_core::upload", "gesendet");
    const auto events = sink->events();
    ASSERT_EQ(events.size(), 1u);
    ASSERT_EQ(events[0].spans.size(), 1u);
    EXPECT_EQ(clock.monotonic() - events[0].spans[0].entered_at, std::chrono::seconds(2));
}

// The filter applies to spans as it does to events. A refused span is left out of the chain, and a
// span opened inside it is still recorded as usual.
TEST(LogLogger, SpansTheFilterRefusesAreNotEntered) {
    vlog::CaptureLogs logs(vlog::Filter::parse("proxy_core=debug"));
    {
        vlog::Span app(Level::Info, "velmor_daveziz_lib", "app.start");
        vlog::Span engine(Level::Info, "proxy_core::engine", "engine.start");
        EXPECT_FALSE(app.entered());
        EXPECT_TRUE(engine.entered());
        VELMOR_LOG_DEBUG("proxy_core::engine", "los");
        VELMOR_LOG_INFO("velmor_daveziz_lib", "nicht durch");
    }
    const auto events = logs.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].span_names(), std::vector<std::string>{"engine.start"});
}

TEST(LogLogger, CaptureTakesThePlaceOfTheProcessLoggerAndGivesItBack) {
    // Needs a process in which no test has installed a logger for good; the installations in the
    // death test below happen in child processes.
    EXPECT_EQ(vlog::default_logger(), nullptr);
    VELMOR_LOG_ERROR("proxy_core", "verloren");  // nothing installed: goes nowhere
    // With no logger there is nothing to wait for, and that counts as success.
    EXPECT_TRUE(vlog::flush());
    {
        vlog::CaptureLogs outer;
        {
            vlog::CaptureLogs inner;
            VELMOR_LOG_INFO("proxy_core", "innen");
            EXPECT_EQ(inner.events().size(), 1u);
        }
        VELMOR_LOG_INFO("proxy_core", "aussen");
        // Captures replace one another and do not stack: "innen" went to the inner one alone, so
        // the outer one holds a single event.
        ASSERT_EQ(outer.events().size(), 1u);
        EXPECT_EQ(outer.events()[0].message, "aussen");
    }
    EXPECT_EQ(vlog::default_logger(), nullptr);
}

// A function its caller gave up on may still be finishing on another thread, inside a span it
// entered while a test's capture was in place: leaving that span after the capture has gone must
// reach a logger that is still there (the address sanitizer checks).
TEST(LogLogger, ASpanEnteredUnderACaptureMayBeLeftAfterTheCaptureIsGone) {
    // These two fix the order: the span is entered, then the capture goes, then the span is left.
    // Without them the thread could finish while the capture is still there, and the test would
    // prove nothing.
    std::promise<void> entered, capture_gone;
    std::thread late;
    {
        vlog::CaptureLogs capture;
        late = std::thread([&entered, gone = capture_gone.get_future()] {
            vlog::Span span(Level::Info, "proxy_core::connectors::gdt", "connector.gdt.import", {});
            entered.set_value();
            gone.wait();
        });
        // Keeps the capture alive until the span has been entered under it.
        entered.get_future().wait();
    }
    capture_gone.set_value();
    // The thread uses the promise in this frame by reference, so it must end before the test
    // returns.
    late.join();
    EXPECT_EQ(vlog::default_logger(), nullptr);
}

TEST(LogLogger, ErrorReportLayerTakesWarningsAndTheProgramsSpans) {
    struct TargetCase {
        const char* target;
        bool taken;
    };
    // A target belongs to the program if it equals one of its two roots or continues it with "::".
    // A mere common beginning, as in proxy_core_x, is not enough, and neither is an empty target.
    const TargetCase targets[] = {
        {"proxy_core::engine", true},
        {"velmor_daveziz_lib", true},
        {"velmor_daveziz_lib::app_core", true},
        {"proxy_core", true},
        {"velmor_daveziz_lib_tools::x", false},
        {"proxy_core_x", false},
        {"hyper::client", false},
        {"", false},
        {"::proxy_core", false},
    };
    for (const TargetCase& c : targets) EXPECT_EQ(vlog::log_target_filter(c.target), c.taken) << c.target;
    for (Level level : {Level::Trace, Level::Debug, Level::Info}) EXPECT_FALSE(vlog::log_level_filter(level));
    EXPECT_TRUE(vlog::log_level_filter(Level::Warn));
    EXPECT_TRUE(vlog::log_level_filter(Level::Error));

    vlog::CaptureLogs logs;
    const auto reports = std::make_shared<vlog::RecordingSink>();
    logs.logger().set_error_report_layer(reports);
    {
        vlog::Span engine(Level::Info, "proxy_core::engine", "engine.start");
        // Same level as the span above but a foreign target, so it is missing from the report
        // layer's history. The engine span is there despite its Info level: the level limit
        // applies to events, not to spans.
        vlog::Span library(Level::Info, "hyper::client", "request");
        for (Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
            VELMOR_LOG(level, "proxy_core::engine", std::string(vlog::level_name(level)));
        }
    }
    // Taken away only after both spans have closed, so that the layer still sees engine.start
    // being left.
    logs.logger().set_error_report_layer(nullptr);
    VELMOR_LOG_ERROR("proxy_core::engine", "ohne Bericht");

    const auto reported = reports->events();
    ASSERT_EQ(reported.size(), 2u);
    EXPECT_EQ(reported[0].message, "WARN");
    EXPECT_EQ(reported[1].message, "ERROR");
    EXPECT_EQ(reports->span_history(), (std::vector<std::string>{"+engine.start", "-engine.start"}));
    // Five events from the loop and the one logged after the report layer was removed.
    EXPECT_EQ(logs.events().size(), 6u);  // every output still has every event
}

// Each statement runs in a child process, so neither its abort nor its installed logger touches
// this one. The patterns are matched against the child's standard error.
TEST(LogLoggerDeathTest, ProgrammingErrorsAbort) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The span is entered on the child's main thread and destroyed on another. Since open spans
    // are kept per thread, it could not be taken off the right chain there, so this aborts.
    EXPECT_DEATH(
        {
            vlog::Logger logger(vlog::Filter::at_least(Level::Info), {});
            auto span = std::make_unique<vlog::Span>(logger, Level::Info, "proxy_core", "s");
            std::thread([&] { span.reset(); }).join();
        },
        "anderen Thread");
    // The first installation succeeds and the second aborts.
    EXPECT_DEATH(
        {
            vlog::install(std::make_unique<vlog::Logger>(vlog::Filter::at_least(Level::Info),
                                                         std::vector<std::shared_ptr<vlog::Layer>>{}));
            vlog::install(std::make_unique<vlog::Logger>(vlog::Filter::at_least(Level::Info),
                                                         std::vector<std::shared_ptr<vlog::Layer>>{}));
        },
        "zweites Mal");
}
