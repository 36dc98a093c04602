// The data folder on a disk that fills up and empties again (the refusing file system's space
// budget): staff see it in the activity log once each way, never once a poll.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/log/file_writer.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/util/clock.hpp"
#include "test_support/refusing_mount.hpp"
#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/app_core/link.hpp"
#include "velmor_daveziz_lib/state/app_state.hpp"

namespace {

using namespace velmor_daveziz_lib;
using namespace std::chrono_literals;
using proxy_core::event_log::EventLevel;
using test_support::RefusingOptions;

RefusingOptions budget(std::optional<std::uint64_t> bytes) {
    RefusingOptions o;
    o.refuse_link = false;
    o.refuse_noreplace = false;
    o.refuse_dir_fsync = false;
    o.space_budget = bytes;
    return o;
}

class DataFolder : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = test_support::RefusingMount::mount(dir.path() / "data", dir.path() / "backing", budget(std::nullopt));
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
        state = std::make_unique<state::AppState>(
            dir.path() / "data", dir.path() / "data/logs", "1.0.0",
            state::Services{.credentials = std::make_shared<proxy_core::platform::MemoryCredentialStore>(),
                            .engines = nullptr,
                            .http = nullptr,
                            .base_url = "http://127.0.0.1:9",
                            .clock = &clock});
    }
    // One poll of the link status, as the window makes every 3 s.
    void poll() {
        (void)app_core::link_status(state->core(), *state->engine_slot);
        clock.advance(3s);
    }
    std::vector<proxy_core::event_log::EventEntry> activities() const { return state->event_log_handle->recent(500); }

    test_support::TempDir dir{"data-folder"};
    std::unique_ptr<test_support::RefusingMount> mount;
    proxy_core::util::ManualClock clock;
    std::unique_ptr<state::AppState> state;
};

TEST_F(DataFolder, AFullDiskIsOneErrorActivityAndRoomAgainOneInfoNoneAPoll) {
    for (int i = 0; i < 3; ++i) poll();
    EXPECT_TRUE(activities().empty());

    mount->set_options(budget(0));
    for (int i = 0; i < 20; ++i) poll();  // a minute of polls
    auto recorded = activities();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].level, EventLevel::Error);
    EXPECT_EQ(recorded[0].code, "data_folder_full");
    EXPECT_EQ(recorded[0].message, "Datenträger des Datenordners voll: Ergebnisse und Meldungen warten");

    mount->set_options(budget(std::nullopt));
    for (int i = 0; i < 20; ++i) poll();
    recorded = activities();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].level, EventLevel::Info);
    EXPECT_EQ(recorded[1].code, "data_folder_writable");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "backing" / std::string(state::DataFolderWatch::kProbeName)));
}

// A page still fits, a writer's larger write does not (a spool copy refused): the outage begins
// with the writer's refusal and ends only once no writer was refused for a while.
TEST_F(DataFolder, AWritersRefusalEndsOnlyAfterAQuietWhile) {
    mount->set_options(budget(1024 * 1024));
    state->data_folder->notice()->seen();
    for (int i = 0; i < 5; ++i) poll();
    ASSERT_EQ(activities().size(), 1u) << "the probe still fits, but the writer's refusal stands";
    state->data_folder->notice()->seen();  // refused again at its next try
    for (int i = 0; i < 5; ++i) poll();
    EXPECT_EQ(activities().size(), 1u);
    for (int i = 0; i < 6; ++i) poll();
    const auto recorded = activities();
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].code, "data_folder_full");
    EXPECT_EQ(recorded[1].code, "data_folder_writable");
}

// Each writer of the data folder meets the full disk itself, for a few seconds only: the error
// activity is there long before any probe could have found it. Nothing polls the link status meanwhile,
// and the watch's clock stands still, so the probe never runs; the activity can only have come from the
// writer's own refusal. Once there is room the probe finds the end.
TEST_F(DataFolder, AWritersOwnRefusalIsTheErrorActivityWithoutWaitingForTheProbe) {
    const std::filesystem::path data = dir.path() / "data";
    struct Writer {
        const char* name;
        std::function<bool()> write;  // true when the write went through
    };
    std::shared_ptr<proxy_core::queue::Queue> queue;
    std::unique_ptr<proxy_core::log::FileWriter> log_file;
    const std::vector<Writer> writers = {
        {"queue",
         [&] {
             return queue->insert_job(proxy_core::util::Uuid::new_v4(), "D1", std::string(64 * 1024, 'p'), 1, "A")
                 .has_value();
         }},
        {"configuration",
         [&] {
             return proxy_core::config_store::update(
                        *state->config_handle,
                        [](proxy_core::records::ConfigFile& f) { f.settings.abruf_sekunden = 45; })
                 .has_value();
         }},
        {"log file",
         [&] {
             log_file->push(std::string(64 * 1024, 'l') + "\n");
             (void)log_file->flush(30s);
             return false;
         }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        mount->set_options(budget(std::nullopt));
        state = std::make_unique<state::AppState>(
            data, data / "logs", "1.0.0",
            state::Services{.credentials = std::make_shared<proxy_core::platform::MemoryCredentialStore>(),
                            .engines = nullptr,
                            .http = nullptr,
                            .base_url = "http://127.0.0.1:9",
                            .clock = &clock});
        poll();  // the probe of the first poll: the folder takes writes
        auto opened = proxy_core::queue::Queue::open(data / "queue.sqlite");
        ASSERT_TRUE(opened) << opened.error().display();
        queue = std::make_shared<proxy_core::queue::Queue>(std::move(*opened));
        auto writer_file = proxy_core::log::FileWriter::open(data / "logs", clock);
        ASSERT_TRUE(writer_file);
        log_file = std::move(*writer_file);

        mount->set_options(budget(0));
        EXPECT_FALSE(writer.write());
        bool seen = false;
        for (int i = 0; i < 1000 && !seen; ++i) {
            for (const auto& a : activities()) seen = seen || a.code == "data_folder_full";
            if (!seen) std::this_thread::sleep_for(10ms);
        }
        mount->set_options(budget(std::nullopt));
        ASSERT_TRUE(seen) << "no activity for the writer's refusal";
        auto recorded = activities();
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].level, EventLevel::Error);
        EXPECT_EQ(recorded[0].message, "Datenträger des Datenordners voll: Ergebnisse und Meldungen warten");

        // A writer's refusal ends once the probe went through after a quiet while.
        for (int i = 0; i < 12; ++i) poll();
        recorded = activities();
        ASSERT_EQ(recorded.size(), 2u);
        EXPECT_EQ(recorded[1].code, "data_folder_writable");
        log_file.reset();
        queue.reset();
    }
}

}  // namespace
