#include "velmor_daveziz_lib/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace velmor_daveziz_lib::bridge {
namespace {

constexpr std::string_view kOwnPage = "velmor://localhost/index.html#/jobs";

// What reached the page through the answers, in order: "ok <JSON text>", "fail <text>", or
// "released" for an answer let go unsent. Each entry also notes whether it happened on the window's
// thread, which the test marks while it drains the posted tasks.
struct Harness;
struct RecordingAnswer final : Answer {
    Harness* h;
    bool sent = false;
    explicit RecordingAnswer(Harness* harness) : h(harness) {}
    RecordingAnswer(const RecordingAnswer&) = delete;
    RecordingAnswer& operator=(const RecordingAnswer&) = delete;
    ~RecordingAnswer() override;
    void send(const Outcome& outcome) override;
};

// Records what the dispatcher and the plug-in host were asked, and what the page was answered.
// Answers are posted to a queue that the test drains, as the window's thread would.
struct Harness {
    std::vector<std::string> dispatched;
    std::vector<std::string> plugin_calls;
    const config::Scope* last_scope = nullptr;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> scripts;
    std::atomic<bool> on_window_thread = false;
    std::atomic<bool> off_thread_end = false;  // an answer was sent or released outside the window's thread

    CommandTable commands;
    struct Plugins final : PluginHost {
        Harness* h = nullptr;
        bool invoke(std::string_view operation, const nlohmann::json&, const config::Scope* scope,
                    const Reply& reply) override {
            h->plugin_calls.emplace_back(operation);
            h->last_scope = scope;
            if (operation == "plugin:dialog|open") {
                reply.ok("\"/home/praxis/export\"");
                return true;
            }
            return false;
        }
    } plugins;
    Bridge bridge;

    Harness()
        : bridge(commands, plugins, config::grant_table(), "velmor://localhost", [this](std::function<void()> task) {
              const std::lock_guard lock(mutex);
              posted.push_back(std::move(task));
          }) {
        plugins.h = this;
        commands.add_direct("get_app_info", [this](const nlohmann::json&) -> Outcome {
            dispatched.emplace_back("get_app_info");
            return std::string(R"({"version":"1.0.0"})");
        });
        commands.add_direct("reset_all_local_data", [this](const nlohmann::json&) -> Outcome {
            dispatched.emplace_back("reset_all_local_data");
            return std::string("null");
        });
        commands.add_direct("set_retention_hours", [this](const nlohmann::json& args) -> Outcome {
            dispatched.emplace_back("set_retention_hours");
            return std::unexpected("Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: " +
                                   args.at("hours").dump() + ")");
        });
    }

    std::mutex mutex;

    void message(std::string_view text, std::string_view page = kOwnPage, std::string_view window = "main") {
        bridge.on_message(text, page, window, std::make_unique<RecordingAnswer>(this));
    }

    // Runs the posted tasks as the window's thread does; a task is destroyed before the next runs.
    void drain() {
        on_window_thread = true;
        for (;;) {
            std::function<void()> task;
            {
                const std::lock_guard lock(mutex);
                if (posted.empty()) break;
                task = std::move(posted.front());
                posted.pop_front();
            }
            task();
        }
        on_window_thread = false;
    }

    std::vector<std::string> send(std::string_view text, std::string_view page = kOwnPage,
                                  std::string_view window = "main") {
        message(text, page, window);
        drain();
        return std::exchange(scripts, {});
    }
};

RecordingAnswer::~RecordingAnswer() {
    if (!h->on_window_thread) h->off_thread_end = true;
    if (!sent) h->scripts.emplace_back("released");
}

void RecordingAnswer::send(const Outcome& outcome) {
    if (!h->on_window_thread) h->off_thread_end = true;
    sent = true;
    h->scripts.push_back(outcome ? "ok " + *outcome : "fail " + outcome.error());
}

// What the page is answered: a result's JSON text, or a failure's plain text.
std::string ok(std::string_view json_text) { return "ok " + std::string(json_text); }
std::string fail(std::string_view text) { return "fail " + std::string(text); }

TEST(Bridge, OwnPageReachesCommandsAndGetsOneAnswerPerCall) {
    Harness h;
    EXPECT_EQ(h.send(R"({"id":1,"cmd":"get_app_info","args":{}})"),
              std::vector<std::string>{ok(R"({"version":"1.0.0"})")});
    // A missing args is an empty object; a failure is a plain string.
    EXPECT_EQ(
        h.send(R"({"id":2,"cmd":"set_retention_hours","args":{"hours":500}})"),
        std::vector<std::string>{fail("Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 500)")});
    EXPECT_EQ(h.send(R"({"id":3,"cmd":"get_app_info"})"), std::vector<std::string>{ok(R"({"version":"1.0.0"})")});
    EXPECT_EQ(h.dispatched, (std::vector<std::string>{"get_app_info", "set_retention_hours", "get_app_info"}));
}

TEST(Bridge, UnknownCommandIsNotFoundAndUnknownOperationIsNotAllowed) {
    Harness h;
    EXPECT_EQ(h.send(R"({"id":4,"cmd":"no_such_command","args":{}})"),
              std::vector<std::string>{fail("Command no_such_command not found")});
    // An empty name is a name like any other, with nothing between the two spaces.
    EXPECT_EQ(h.send(R"({"id":14,"cmd":"","args":{}})"), std::vector<std::string>{fail("Command  not found")});
    EXPECT_EQ(h.send(R"({"id":15,"cmd":""})", "https://evil.example/"),
              std::vector<std::string>{fail("Command  not allowed by ACL")});
    EXPECT_EQ(h.send(R"({"id":5,"cmd":"plugin:updater|check","args":{}})"),
              std::vector<std::string>{fail("Command plugin:updater|check not allowed by ACL")});
    EXPECT_EQ(h.send(R"({"id":6,"cmd":"plugin:autostart|enable","args":{}})"),
              std::vector<std::string>{fail("Command plugin:autostart|enable not allowed by ACL")});
    // Granted, but not implemented by the host.
    EXPECT_EQ(h.send(R"({"id":7,"cmd":"plugin:menu|new","args":{}})"),
              std::vector<std::string>{fail("Command plugin:menu|new not found")});
    EXPECT_EQ(h.plugin_calls, std::vector<std::string>{"plugin:menu|new"});
    EXPECT_TRUE(h.dispatched.empty());
}

TEST(Bridge, GrantedOperationReachesTheHostWithItsScope) {
    Harness h;
    EXPECT_EQ(h.send(R"({"id":8,"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})"),
              std::vector<std::string>{ok(R"("/home/praxis/export")")});
    EXPECT_EQ(h.last_scope, nullptr);
    h.send(R"({"id":9,"cmd":"plugin:opener|open_url","args":{"url":"https://velmor.de"}})");
    ASSERT_NE(h.last_scope, nullptr);
    EXPECT_EQ(h.last_scope->allow.size(), 2u);
    // Another window label is granted nothing.
    EXPECT_EQ(h.send(R"({"id":10,"cmd":"plugin:dialog|open","args":{}})", kOwnPage, "other"),
              std::vector<std::string>{fail("Command plugin:dialog|open not allowed by ACL")});
}

TEST(Bridge, ForeignPagesReachNothing) {
    struct Case {
        std::string_view page;
    };
    const Case cases[] = {
        {"https://evil.example/index.html"},
        {"http://localhost/index.html"},
        {"velmor://localhost.evil.example/index.html"},
        {"velmor://evil.example/"},
        {"velmor://localhost:8080/index.html"},
        {"about:blank"},
        {""},
    };
    for (const Case& c : cases) {
        Harness h;
        EXPECT_EQ(h.send(R"({"id":11,"cmd":"reset_all_local_data","args":{}})", c.page),
                  std::vector<std::string>{fail("Command reset_all_local_data not allowed by ACL")})
            << c.page;
        EXPECT_EQ(h.send(R"({"id":12,"cmd":"plugin:dialog|open","args":{}})", c.page),
                  std::vector<std::string>{fail("Command plugin:dialog|open not allowed by ACL")})
            << c.page;
        EXPECT_TRUE(h.dispatched.empty()) << c.page;
        EXPECT_TRUE(h.plugin_calls.empty()) << c.page;
    }
    // Our own origin with any path, query or fragment is ours.
    for (std::string_view own :
         {"velmor://localhost", "velmor://localhost/", "velmor://localhost/x?y#z", "velmor://localhost#/settings"}) {
        Harness h;
        h.send(R"({"id":1,"cmd":"reset_all_local_data"})", own);
        EXPECT_EQ(h.dispatched, std::vector<std::string>{"reset_all_local_data"}) << own;
    }
}

TEST(Bridge, BrokenEnvelopes) {
    struct Case {
        std::string_view text;
        bool answered;  // with "Ungültiger Aufruf" to the id
    };
    const Case cases[] = {
        {"", false},
        {"not json", false},
        {"[1,2]", false},
        {R"({"cmd":"get_app_info"})", false},
        {R"({"id":-1,"cmd":"get_app_info"})", false},
        {R"({"id":0,"cmd":"get_app_info"})", false},
        {R"({"id":1.5,"cmd":"get_app_info"})", false},
        {R"({"id":"1","cmd":"get_app_info"})", false},
        {R"({"id":13})", true},
        {R"({"id":13,"cmd":42})", true},
        {R"({"id":13,"cmd":"get_app_info","args":[1]})", true},
        {R"({"id":13,"cmd":"get_app_info","args":null})", true},
        {R"({"id":13,"cmd":"get_app_info","cmd":"reset_all_local_data"})", true},
        {R"({"id":13,"cmd":"get_app_info"} trailing)", false},
    };
    for (const Case& c : cases) {
        Harness h;
        // Without an id the message is dropped, and its answer let go unsent.
        EXPECT_EQ(h.send(c.text), std::vector<std::string>{c.answered ? fail("Ungültiger Aufruf") : "released"})
            << c.text;
        EXPECT_TRUE(h.dispatched.empty()) << c.text;
        EXPECT_FALSE(h.off_thread_end) << c.text;
    }
}

TEST(Bridge, EveryAnswerIsSentOrReleasedOnceOnTheWindowsThread) {
    Harness h;
    std::vector<std::thread> workers;
    h.commands.add("slow", [&](const nlohmann::json&, const Reply& reply) {
        workers.emplace_back([reply] {
            reply.ok("1");
            reply.ok("2");
            reply.fail("spät");
        });
    });
    // restart_app never answers: its reply is dropped, here by a worker that held the last copy.
    h.commands.add("restart_app", [&](const nlohmann::json&, const Reply& reply) {
        workers.emplace_back([kept = std::optional<Reply>(reply)]() mutable { kept.reset(); });
    });
    h.commands.add("nothing", [](const nlohmann::json&, const Reply& reply) { reply.ok(""); });
    // One worker after the other, so that the order of their posts is the order asserted below.
    h.message(R"({"id":20,"cmd":"slow"})");
    workers.back().join();
    h.message(R"({"id":21,"cmd":"restart_app"})");
    workers.back().join();
    EXPECT_TRUE(h.scripts.empty());  // nothing reaches the page before the window's thread runs
    EXPECT_EQ(h.posted.size(), 2u);
    h.drain();
    EXPECT_EQ(std::exchange(h.scripts, {}), (std::vector<std::string>{ok("1"), "released"}));
    EXPECT_FALSE(h.off_thread_end);
    // An empty result is the JSON null.
    EXPECT_EQ(h.send(R"({"id":22,"cmd":"nothing"})"), std::vector<std::string>{ok("null")});
}

TEST(Bridge, OriginOfAnAddress) {
    EXPECT_EQ(origin_of("velmor://localhost/index.html"), "velmor://localhost");
    EXPECT_EQ(origin_of("https://a.b:8443?x"), "https://a.b:8443");
    EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace
}  // namespace velmor_daveziz_lib::bridge
