// The import suites' fixture: an import folder, a spool, a connector and its disposal of the files.
#pragma once

#include "test_support/platform.hpp"
#include "proxy_core/connectors/gdt/hidden_work.hpp"
#include "proxy_core/connectors/gdt/import.hpp"

#include "connectors_gdt_test_util.hpp"
#include "fsutil_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/util/path_text.hpp"
#include "test_support/temp_dir.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace import_test {

using namespace proxy_core;
using namespace proxy_core::connectors;
using namespace proxy_core::connectors::gdt;
using namespace gdt_test;
using ::gdt::encoding::GdtCharset;
namespace fs = std::filesystem;

// How the fake engine treats the one result it is sent.
enum class Answer {
    Stored,
    Discarded,
    Unclaimed,           // no account can take it
    NotStored,
    DropWithoutAnswer,   // takes the result and lets it go
    ClosedBeforeSend,    // nobody receives any more
    GoneWhileBuffered,   // the result sits in the channel when the receiver goes away
    HoldWithoutAnswer,   // takes the result and keeps it, never answering
    AlreadyStored,       // the same file's result is stored already
};

struct Outcome {
    ImportOutcome outcome;
    std::optional<DeviceResult> result;  // what the receiver saw (without its answer)
    bool file_present_when_taken = false;
    std::vector<bool> sources_present_when_taken;
    std::optional<DeviceResult> held;  // HoldWithoutAnswer: the result, still unanswered
};

// The identity a file has now, as the import takes it when it opens the file.
inline FileIdentity identity_of(const fs::path& p) {
    auto file = fsutil::Opened::file(p);
    EXPECT_TRUE(file.has_value());
    return file ? file->identity() : FileIdentity{};
}

class ImportTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(import_dir);
        fs::create_directories(spool_dir);
    }

    fs::path put(std::string_view name, std::string_view bytes) {
        // Names are UTF-8 on every system (a narrow string makes no UTF-8 path on Windows).
        const fs::path file = import_dir / util::path_from_utf8(name);
        write_bytes(file, bytes);
        return file;
    }

    fs::path put_result(std::string_view name, const Fields& fields, GdtCharset charset = GdtCharset::Cp437) {
        return put(name, gdt_bytes(fields, charset));
    }

    ImportOptions options() {
        ImportOptions o;
        o.answer_limit = answer_limit;
        o.clock = &clock;
        o.events = events;
        o.device_name = "Labor";
        return o;
    }

    // The activities the imports recorded, oldest first.
    std::vector<event_log::EventEntry> activities() const { return events->recent(event_log::EventLog::kCapacity); }
    event_log::SharedEventLog events = event_log::make_event_log();

    Outcome import(const fs::path& file, Answer answer, bool debug_archive = true,
                   GdtCharset charset = GdtCharset::Cp437, std::optional<ImportOptions> opts = std::nullopt,
                   std::vector<fs::path> watch_sources = {}) {
        auto [tx, rx] = async::make_mailbox<DeviceResult>(4);
        Outcome out{};
        async::TaskHandle<void> receiver;
        if (answer == Answer::ClosedBeforeSend) {
            rx.reset();
        } else {
            // The receiver stays open until the import is over, as an engine's would.
            receiver = async::spawn(rt.executor(), receive(rx, answer, file, watch_sources, before_answer, out));
        }
        // An unanswered result: the import's time passes its limit once it waits for the answer.
        std::thread time_passes;
        if (answer == Answer::HoldWithoutAnswer) {
            time_passes = std::thread([this] {
                EXPECT_TRUE(clock.wait_for_waiters(1, kPatience));
                clock.advance(answer_limit);
            });
        }
        out.outcome = rt.run(process_result_file(file, import_dir, spool_dir, "geraet-1", charset, debug_archive, tx,
                                                 opts ? *opts : options()));
        if (time_passes.joinable()) time_passes.join();
        tx.reset();  // a receiver still waiting (nothing was sent) sees the end
        EXPECT_TRUE(receiver.join_blocking(kPatience));
        return out;
    }

    static asio::awaitable<void> receive(async::Receiver<DeviceResult>& rx, Answer answer, fs::path file,
                                         std::vector<fs::path> sources, std::function<void()> before_answer,
                                         Outcome& out) {
        if (answer == Answer::GoneWhileBuffered) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            while (rx.buffered() == 0) {
                timer.expires_after(std::chrono::milliseconds(1));
                co_await timer.async_wait(asio::use_awaitable);
            }
            rx.reset();
            co_return;
        }
        auto got = co_await rx.receive();
        if (!got) co_return;
        out.file_present_when_taken = fs::exists(file);
        for (const auto& s : sources) out.sources_present_when_taken.push_back(fs::exists(s));
        DeviceResult seen = *got;
        seen.ack = ResultAck{};
        out.result = std::move(seen);
        if (before_answer) before_answer();
        if (answer == Answer::HoldWithoutAnswer) {
            out.held = std::move(*got);
            co_return;
        }
        switch (answer) {
            case Answer::Stored: got->ack.stored(); break;
            case Answer::Discarded: got->ack.discarded(); break;
            case Answer::Unclaimed: got->ack.unclaimed(); break;
            case Answer::NotStored: got->ack.not_stored(); break;
            case Answer::AlreadyStored: got->ack.already_stored(); break;
            default: break;  // the result goes out of scope unanswered
        }
    }

    test_support::TempDir tmp{"gdt-import"};
    fs::path import_dir = tmp.path() / "import";
    fs::path spool_dir = tmp.path() / "spool";
    std::chrono::steady_clock::duration answer_limit = kAnswerLimit;
    util::ManualClock clock;  // the imports' time: it moves only when a test moves it
    std::function<void()> before_answer;  // what the device does while the engine decides
    LogCapture log;
    Runtime rt;
};

}  // namespace import_test
