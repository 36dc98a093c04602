#include "velmor_daveziz_lib/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>
#include <vector>

#include "proxy_core/json/writer.hpp"

namespace velmor_daveziz_lib::bridge {
namespace {

constexpr std::string_view kOwnPage = "velmor://localhost/index.html#/jobs";

// Records what the dispatcher and the plug-in host were asked, and the scripts sent to the page.
// Answers are posted to a queue that the test drains, as the window's thread would.
struct Harness {
    std::vector<std::string> dispatched;
    std::vector<std::string> plugin_calls;
    const config::Scope* last_scope = nullptr;
    std::deque<std::function<void()>> posted;
    std::vector<std::string> scripts;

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
        : bridge(
              commands, plugins, config::grant_table(), "velmor://localhost",
              [this](std::function<void()> task) { posted.push_back(std::move(task)); },
              [this](const std::string& script) { scripts.push_back(script); }) {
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

    std::vector<std::string> send(std::string_view text, std::string_view page = kOwnPage,
                                  std::string_view window = "main") {
        bridge.on_message(text, page, window);
        while (!posted.empty()) {
            auto task = std::move(posted.front());
            posted.pop_front();
            task();
        }
        return std::exchange(scripts, {});
    }
};

// The answer script: a failure's text as a string; a result's JSON text as a string, marked.
std::string script(std::uint64_t id, bool ok, std::string_view payload) {
    std::string argument;
    if (ok) {
        proxy_core::json::append_escaped(argument, payload);
        argument += ", true";
    } else {
        argument = payload;
    }
    return "window.__velmorIpcResolve && window.__velmorIpcResolve(" + std::to_string(id) + ", " +
           (ok ? "true" : "false") + ", " + argument + ");";
}

TEST(Bridge, OwnPageReachesCommandsAndGetsOneAnswerPerCall) {
    Harness h;
    EXPECT_EQ(h.send(R"({"id":1,"cmd":"get_app_info","args":{}})"),
              std::vector<std::string>{script(1, true, R"({"version":"1.0.0"})")});
    // A missing args is an empty object; a failure is a plain string.
    EXPECT_EQ(h.send(R"({"id":2,"cmd":"set_retention_hours","args":{"hours":500}})"),
              std::vector<std::string>{script(
                  2, false, R"x("Aufbewahrungsdauer muss zwischen 1 und 168 Stunden liegen (angegeben: 500)")x")});
    EXPECT_EQ(h.send(R"({"id":3,"cmd":"get_app_info"})"),
              std::vector<std::string>{script(3, true, R"({"version":"1.0.0"})")});
    EXPECT_EQ(h.dispatched, (std::vector<std::string>{"get_app_info", "set_retention_hours", "get_app_info"}));
}

TEST(Bridge, UnknownCommandIsNotFoundAndUnknownOperationIsNotAllowed) {
    Harness h;
    EXPECT_EQ(h.send(R"({"id":4,"cmd":"no_such_command","args":{}})"),
              std::vector<std::string>{script(4, false, R"("Command no_such_command not found")")});
    // An empty name is a name like any other, with nothing between the two spaces.
    EXPECT_EQ(h.send(R"({"id":14,"cmd":"","args":{}})"),
              std::vector<std::string>{script(14, false, R"("Command  not found")")});
    EXPECT_EQ(h.send(R"({"id":15,"cmd":""})", "https://evil.example/"),
              std::vector<std::string>{script(15, false, R"("Command  not allowed by ACL")")});
    EXPECT_EQ(h.send(R"({"id":5,"cmd":"plugin:updater|check","args":{}})"),
              std::vector<std::string>{script(5, false, R"("Command plugin:updater|check not allowed by ACL")")});
    EXPECT_EQ(h.send(R"({"id":6,"cmd":"plugin:autostart|enable","args":{}})"),
              std::vector<std::string>{script(6, false, R"("Command plugin:autostart|enable not allowed by ACL")")});
    // Granted, but not implemented by the host.
    EXPECT_EQ(h.send(R"({"id":7,"cmd":"plugin:menu|new","args":{}})"),
              std::vector<std::string>{script(7, false, R"("Command plugin:menu|new not found")")});
    EXPECT_EQ(h.plugin_calls, std::vector<std::string>{"plugin:menu|new"});
    EXPECT_TRUE(h.dispatched.empty());
}

TEST(Bridge, GrantedOperationReachesTheHostWithItsScope) {
    Harness h;
    EXPECT_EQ(h.send(R"({"id":8,"cmd":"plugin:dialog|open","args":{"options":{"directory":true}}})"),
              std::vector<std::string>{script(8, true, R"("/home/praxis/export")")});
    EXPECT_EQ(h.last_scope, nullptr);
    h.send(R"({"id":9,"cmd":"plugin:opener|open_url","args":{"url":"https://velmor.de"}})");
    ASSERT_NE(h.last_scope, nullptr);
    EXPECT_EQ(h.last_scope->allow.size(), 2u);
    // Another window label is granted nothing.
    EXPECT_EQ(h.send(R"({"id":10,"cmd":"plugin:dialog|open","args":{}})", kOwnPage, "other"),
              std::vector<std::string>{script(10, false, R"("Command plugin:dialog|open not allowed by ACL")")});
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
                  std::vector<std::string>{script(11, false, R"("Command reset_all_local_data not allowed by ACL")")})
            << c.page;
        EXPECT_EQ(h.send(R"({"id":12,"cmd":"plugin:dialog|open","args":{}})", c.page),
                  std::vector<std::string>{script(12, false, R"("Command plugin:dialog|open not allowed by ACL")")})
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
        const auto scripts = h.send(c.text);
        if (c.answered) {
            EXPECT_EQ(scripts, std::vector<std::string>{script(13, false, "\"Ungültiger Aufruf\"")}) << c.text;
        } else {
            EXPECT_TRUE(scripts.empty()) << c.text;
        }
        EXPECT_TRUE(h.dispatched.empty()) << c.text;
    }
}

TEST(Bridge, ReplyFromAnotherThreadIsPostedAndAnsweredOnce) {
    Harness h;
    std::thread worker;
    h.commands.add("slow", [&](const nlohmann::json&, const Reply& reply) {
        worker = std::thread([reply] {
            reply.ok("1");
            reply.ok("2");
            reply.fail("spät");
        });
    });
    // restart_app never answers: its reply is dropped.
    h.commands.add("restart_app", [](const nlohmann::json&, const Reply&) {});
    h.bridge.on_message(R"({"id":20,"cmd":"slow"})", kOwnPage, "main");
    worker.join();
    h.bridge.on_message(R"({"id":21,"cmd":"restart_app"})", kOwnPage, "main");
    EXPECT_TRUE(h.scripts.empty());  // nothing reaches the page before the window's thread runs
    ASSERT_EQ(h.posted.size(), 1u);
    h.posted.front()();
    EXPECT_EQ(h.scripts, std::vector<std::string>{script(20, true, "1")});
}

TEST(Bridge, ResolveScriptEscapesTexts) {
    EXPECT_EQ(resolve_script(7, std::unexpected(std::string("a\"b\\c\n</script>"))),
              script(7, false, R"("a\"b\\c\n</script>")"));
    EXPECT_EQ(resolve_script(8, Outcome(std::string())), script(8, true, "null"));
    EXPECT_EQ(resolve_script(9, Outcome(std::string(R"({"name":"a\"b</script>\u2028"})"))),
              "window.__velmorIpcResolve && window.__velmorIpcResolve(9, true, "
              R"("{\"name\":\"a\\\"b</script>\\u2028\"}")"
              ", true);");
    EXPECT_EQ(origin_of("velmor://localhost/index.html"), "velmor://localhost");
    EXPECT_EQ(origin_of("https://a.b:8443?x"), "https://a.b:8443");
    EXPECT_EQ(origin_of("about:blank"), "");
}

}  // namespace
}  // namespace velmor_daveziz_lib::bridge
