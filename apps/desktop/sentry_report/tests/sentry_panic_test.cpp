#include <gtest/gtest.h>
#include <thread>

#include "capture_server.hpp"
#include "test_support/child_process.hpp"
#include "velmor_daveziz_lib/sentry_report/panic.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

namespace sr = velmor_daveziz_lib::sentry_report;
using capture::CaptureServer;

namespace {

// Runs the panicking program to its end.
test_support::Ended run_child(const std::string& dsn, const char* mode) {
    return test_support::run_program(VELMOR_PANIC_CHILD, {dsn, mode},
                                     {.variables = {}, .quiet_stdout = true, .quiet_stderr = true});
}

}  // namespace

TEST(SentryPanic, PanicsArriveAsFatalEventsScrubbedWithTheirBreadcrumbs) {
    struct Case {
        const char* mode;
        const char* type;
        const char* value;
        const char* mechanism;
    };
    const Case cases[] = {
        {"terminate", "std::runtime_error", "Datei <pfad> fehlt", "terminate"},
        {"segv", "SIGSEGV", "Segmentation fault", "signalhandler"},
    };
    for (const auto& c : cases) {
        CaptureServer server;
        const auto ended = run_child(server.dsn(), c.mode);
        EXPECT_TRUE(ended.ended_abnormally()) << c.mode << " ended " << ended.how << "/" << ended.value;

        const auto events = server.items("event");
        ASSERT_EQ(events.size(), 1u) << c.mode;
        const auto& e = events[0];
        EXPECT_EQ(e.at("level"), "fatal") << c.mode;
        const auto& ex = e.at("exception").at("values")[0];
        EXPECT_EQ(ex.at("type"), c.type);
        EXPECT_EQ(ex.at("value"), c.value);
        EXPECT_EQ(ex.at("mechanism").at("type"), c.mechanism);
        EXPECT_EQ(ex.at("mechanism").at("handled"), false);
        EXPECT_FALSE(ex.at("stacktrace").at("frames").empty());
        const auto& crumbs = e.at("breadcrumbs").at("values");
        ASSERT_EQ(crumbs.size(), 1u);
        EXPECT_EQ(crumbs[0].at("message"), "Lese <pfad>");
        EXPECT_FALSE(crumbs[0].contains("data"));
        EXPECT_EQ(e.at("tags").at("os"), sr::running_os());
        for (const auto& r : server.requests()) EXPECT_EQ(r.body.find("Huber"), std::string::npos) << c.mode;

        const auto sessions = server.items("session");
        ASSERT_EQ(sessions.size(), 2u) << c.mode;
        EXPECT_EQ(sessions[1].at("status"), "crashed");
        EXPECT_EQ(sessions[1].at("errors"), 1);
    }
}

// A panic's report waits for a service (or a machine) that is slow to take it, rather than ending the
// process after a second: here the service holds the requests for a second and a half, well within
// the panic's limit.
TEST(SentryPanic, ReportTheServiceIsSlowToTakeStillArrivesBeforeTheProcessEnds) {
    CaptureServer server;
    server.hold();
    test_support::RunningChild child(VELMOR_PANIC_CHILD, {server.dsn(), "segv"},
                                     {.variables = {}, .quiet_stdout = true, .quiet_stderr = true});
    ASSERT_TRUE(server.wait_for_waiting(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server.release();
    EXPECT_TRUE(child.wait().ended_abnormally());
    const auto events = server.items("event");
    ASSERT_EQ(events.size(), 1u) << "the child ended before its report was sent";
    EXPECT_EQ(events[0].at("exception").at("values")[0].at("type"), "SIGSEGV");
}

TEST(SentryPanic, PanicWhileUndecidedIsHeldAndDiesWithTheProcess) {
    CaptureServer server;
    EXPECT_TRUE(run_child(server.dsn(), "undecided").ended_abnormally());
    EXPECT_TRUE(server.requests().empty());
}

TEST(SentryPanic, TerminateEventNamesTheExceptionType) {
    try {
        throw std::out_of_range("Index 1234567");
    } catch (...) {
        const auto e = sr::terminate_event(std::current_exception());
        ASSERT_EQ(e.exceptions.size(), 1u);
        EXPECT_EQ(e.exceptions[0].type, "std::out_of_range");
        EXPECT_EQ(e.exceptions[0].value, "Index 1234567");  // scrubbed later, on the way out
        EXPECT_EQ(e.level, sr::Level::Fatal);
    }
    const auto none = sr::terminate_event(nullptr);
    EXPECT_EQ(none.exceptions[0].type, "std::terminate");
}
