// The watcher suites' fixture: a runtime, a folder, the watcher's log lines and its poll cycles.
#pragma once

#include "test_support/platform.hpp"
#include "proxy_core/watcher/watcher.hpp"

#include "proxy_core/async/select.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/util/clock.hpp"
#include "proxy_core/util/path_text.hpp"
#include "support/async_runtime.hpp"
#include "test_support/temp_dir.hpp"

#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <expected>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace watcher_test {

using namespace proxy_core;
using namespace proxy_core::watcher;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

using async_test::eventually;
using async_test::kPatience;
using async_test::Runtime;

// Poll cycles, counted through the watcher's hooks.
struct Recorder {
    std::atomic<int> polls{0};
};

std::shared_ptr<WatcherHooks> recording_hooks(const std::shared_ptr<Recorder>& rec) {
    auto hooks = std::make_shared<WatcherHooks>();
    hooks->on_poll = [rec] { ++rec->polls; };
    return hooks;
}

// Another program's hold on a file: taken by the call, let go by the function it returns.
using Hold = std::function<std::function<void()>(const fs::path&)>;

class WatcherTest : public ::testing::Test {
protected:
    // First, so that it outlives the runtime's threads and the watchers' notification threads.
    log::CaptureLogs logs;
    Runtime rt{2};
    test_support::TempDir dir{"watcher"};
    std::shared_ptr<Recorder> rec = std::make_shared<Recorder>();
    std::shared_ptr<WatcherHooks> hooks = recording_hooks(rec);

    // The watcher's messages of this level that begin with `prefix`, in order.
    std::vector<std::string> logged(log::Level level, std::string_view prefix) const {
        std::vector<std::string> out;
        for (const auto& event : logs.events()) {
            if (event.target == kLogTarget && event.level == level && event.message.starts_with(prefix)) {
                out.push_back(event.message);
            }
        }
        return out;
    }

    // How long start_watcher's watchers wait for a held file.
    std::chrono::steady_clock::duration held_limit = kHeldLimit;

    ResultWatcher start_watcher(std::chrono::steady_clock::duration interval = 50ms,
                                std::optional<fs::path> where = std::nullopt,
                                const util::Clock& clock = util::system_clock()) {
        WatcherConfig config;
        config.dir = where.value_or(dir.path());
        config.patterns = {"*.gdt"};
        config.poll_interval = interval;
        config.held_limit = held_limit;
        config.hooks = hooks;
        config.clock = &clock;
        return start(rt.executor(), std::move(config));
    }

    // The next event, or nullopt when none comes within `limit` (or the events mailbox closed).
    std::optional<WatchEvent> next_event(ResultWatcher& w, std::chrono::steady_clock::duration limit = kPatience) {
        return rt.run([](async::Receiver<WatchEvent>& events,
                         std::chrono::steady_clock::duration l) -> asio::awaitable<std::optional<WatchEvent>> {
            async::Selector selector;
            async::Deadline deadline = async::Deadline::after(util::system_clock(), l);
            auto woke = co_await selector.wait(events, deadline);
            if (woke && woke->index() == 0 && std::get<0>(*woke)) co_return std::move(*std::get<0>(*woke));
            co_return std::nullopt;
        }(w.events(), limit));
    }

    void wait_for_polls(int count) {
        eventually([&] { return rec->polls.load() >= count; });
    }

    // Moves a manual clock on by `step`, `cycles` times, each time once the loop waits on it, and
    // returns once the loop has polled and waits again.
    void advance_polls(util::ManualClock& clock, int cycles, std::chrono::steady_clock::duration step = 50ms) {
        for (int i = 0; i < cycles; ++i) {
            ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
            const int before = rec->polls.load();
            clock.advance(step);
            wait_for_polls(before + 1);
            ASSERT_TRUE(clock.wait_for_waiters(1, kPatience));
        }
    }

    // Polls on a manual clock, one interval at a time, until the watcher offers something.
    std::optional<WatchEvent> advance_until_event(util::ManualClock& clock, ResultWatcher& w) {
        for (int i = 0; i < 20; ++i) {
            if (auto event = next_event(w, 0ms)) return event;
            advance_polls(clock, 1);
        }
        return next_event(w, 0ms);
    }

    void stop_and_join(ResultWatcher& w) {
        w.stop();
        ASSERT_TRUE(w.join_blocking(kPatience));
    }
    // A file that stays held is probed again period after period, not counted as failing, and
    // once the held limit has passed goes to "fehlgeschlagen" (under a free name when its own is
    // taken there) and is reported once.
    void held_file_goes_to_failed_past_the_held_limit(const char* name, bool name_taken_in_failed_dir,
                                                      const Hold& hold) {
        SCOPED_TRACE(name);
        held_limit = 200ms;
        const auto file = dir / name;
        test_support::write_file(file, "8000 6310");
        if (name_taken_in_failed_dir) test_support::write_file(dir / "fehlgeschlagen" / name, "alt");
        auto release = hold(file);
        logs.sink().clear();

        auto w = start_watcher();
        auto event = next_event(w);
        ASSERT_TRUE(event.has_value());
        ASSERT_NE(event->open_failed(), nullptr);
        const auto& failed = *event->open_failed();
        EXPECT_EQ(failed.path, file);
        EXPECT_TRUE(failed.held);
        EXPECT_NE(failed.error.find("gesperrt"), std::string::npos) << failed.error;
        ASSERT_TRUE(failed.moved_to.has_value());
        EXPECT_EQ(failed.moved_to->parent_path(), dir / "fehlgeschlagen");
        if (name_taken_in_failed_dir) {
            EXPECT_NE(failed.moved_to->filename(), name);
            // The free name: stem, milliseconds since 1970, counter 0, extension.
            EXPECT_TRUE(std::regex_match(failed.moved_to->filename().string(),
                                         std::regex(fs::path(name).stem().string() + R"(_[0-9]+_0\.gdt)")))
                << *failed.moved_to;
            EXPECT_EQ(test_support::read_file(dir / "fehlgeschlagen" / name), "alt");
        } else {
            EXPECT_EQ(*failed.moved_to, dir / "fehlgeschlagen" / name);
        }
        EXPECT_EQ(test_support::read_file(*failed.moved_to), "8000 6310");
        EXPECT_FALSE(fs::exists(file));
        release();

        EXPECT_TRUE(logged(log::Level::Debug, "Öffnen fehlgeschlagen (").empty()) << "a held file is no failure";
        const auto attempts = logged(log::Level::Debug, "Datei wird von einem anderen Programm gehalten: ");
        ASSERT_GE(attempts.size(), 2u);
        EXPECT_TRUE(attempts[0].starts_with("Datei wird von einem anderen Programm gehalten: " + file.string() + ": "))
            << attempts[0];
        EXPECT_TRUE(logged(log::Level::Warn, "").empty()) << "the move worked: no warning of the watcher's own";

        // Reported once only; files inside "fehlgeschlagen" are not watched.
        const int polls = rec->polls.load();
        wait_for_polls(polls + 4);
        EXPECT_FALSE(next_event(w, 0ms).has_value());
        stop_and_join(w);
    }

    // A held file whose move to "fehlgeschlagen" fails is warned about, reported without a target,
    // and stays a candidate: offered once it is free, without a change or a restart.
    void failed_move_is_warned_and_offered_again(const Hold& hold) {
        held_limit = 0ms;
        hooks->move_to_failed = [](const fs::path&, const fs::path&) -> std::expected<fs::path, std::string> {
            return std::unexpected(std::string("Keine Berechtigung"));
        };
        const auto file = dir / "klemmt.gdt";
        test_support::write_file(file, "8000 6310");
        auto release = hold(file);

        auto w = start_watcher();
        auto event = next_event(w);
        ASSERT_TRUE(event.has_value());
        ASSERT_NE(event->open_failed(), nullptr);
        EXPECT_FALSE(event->open_failed()->moved_to.has_value());
        EXPECT_EQ(
            logged(log::Level::Warn, "Verschieben nach fehlgeschlagen/ fehlgeschlagen: Keine Berechtigung").size(), 1u);
        EXPECT_TRUE(fs::exists(file));
        release();  // let go now, the unchanged file is offered
        auto offered = next_event(w);
        ASSERT_TRUE(offered.has_value());
        ASSERT_TRUE(offered->is_ready());
        EXPECT_EQ(offered->ready()->path, file);
        EXPECT_EQ(logged(log::Level::Debug, "Datei wird erneut angeboten: " + file.string()).size(), 1u);

        // A change makes it a new candidate.
        test_support::write_file(file, "8000 6310 neu");
        auto again = next_event(w);
        ASSERT_TRUE(again.has_value());
        EXPECT_TRUE(again->is_ready());
        EXPECT_EQ(logged(log::Level::Debug, "Datei ersetzt, neuer Kandidat: " + file.string()).size(), 1u);
        stop_and_join(w);
    }
};

}  // namespace watcher_test
