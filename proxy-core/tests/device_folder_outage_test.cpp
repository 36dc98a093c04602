// A device's folders gone for a while (a NAS restarting, a mapped drive coming back after standby)
// while orders come in: nothing fails for good, and the log says it once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "engine_road_test_util.hpp"

using namespace proxy_core;
using namespace engine_test;
using namespace std::chrono_literals;
using records::JobStatus;

namespace {

std::size_t logged(const log::CaptureLogs& logs, log::Level level, std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& e : logs.events()) n += e.level == level && e.message.starts_with(prefix);
    return n;
}

// The orders wait as for a busy device (retried every 20 ms here) and reach the device once its
// folders are back, well within their time-out; one warning an outage for each folder.
TEST_F(Road, OrdersForADeviceWhoseFoldersAreBrieflyGoneWaitAndReachItOnceTheyAreBack) {
    auto d1 = gdt_device("D1", {"CA"});
    d1.values["_test_timeout_ms"] = 60'000;
    timeout_check_interval = 50ms;  // the time-out tick runs meanwhile
    fs::rename(dir.path() / "D1", dir.path() / "D1-weg");
    start({tenant("A", "CA")}, {d1}, /*run_devices=*/true);
    std::vector<Uuid> ids;
    std::vector<cloud::OpenJob> jobs;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(Uuid::new_v4());
        jobs.push_back({ids.back(), exam("D1", "100" + std::to_string(i))});
    }
    open_list("A", jobs);

    // Away: every order is tried again and again, and none fails.
    ASSERT_TRUE(
        eventually([&] { return logged(logs, log::Level::Debug, "Export-Verzeichnis nicht erreichbar") >= 8; }));
    for (const auto& id : ids) {
        EXPECT_EQ(status(id), JobStatus::Received);
        EXPECT_EQ(reported("A", id), (std::vector<JobStatus>{JobStatus::Received}));
    }

    // Back: the device takes one request after the other, each exactly once.
    fs::rename(dir.path() / "D1-weg", dir.path() / "D1");
    const auto all_there = [&] {
        for (const auto& id : ids) {
            if (status(id) != JobStatus::AwaitingResult) return false;
        }
        return true;
    };
    std::vector<std::string> taken;
    const fs::path request = request_file("D1");
    while (taken.size() < ids.size() + 1) {
        if (!eventually([&] { return fs::exists(request) || all_there(); }) || !fs::exists(request)) break;
        const std::string bytes = gdt_test::read_bytes(request);
        std::error_code ec;
        fs::remove(request, ec);
        if (ec) continue;  // the engine still had it open for a moment; taken at the next look
        taken.push_back(bytes);
        // Windows shows a deleted file until its last handle is closed.
        ASSERT_TRUE(eventually([&] { return !fs::exists(request) || gdt_test::read_bytes(request) != bytes; }));
    }
    EXPECT_TRUE(all_there()) << [&] {
        std::string out;
        for (const auto& id : ids) {
            const auto row = job(id);
            if (row) out += std::string(records::to_wire(row->status)) + " " + row->error.value_or("") + "; ";
        }
        for (const auto& e : logs.events()) {
            if (e.target == "proxy_core::engine") out += e.message + "\n";
        }
        return out;
    }();
    ASSERT_EQ(taken.size(), ids.size());
    for (int i = 0; i < 4; ++i) {
        const std::string number = "100" + std::to_string(i);
        EXPECT_EQ(std::count_if(taken.begin(), taken.end(),
                                [&](const std::string& b) { return b.find(number + "\r\n") != std::string::npos; }),
                  1)
            << number;
    }

    EXPECT_EQ(logged(logs, log::Level::Warn, "Export-Verzeichnis nicht erreichbar, Auftrag wartet: "), 1u);
    EXPECT_EQ(logged(logs, log::Level::Info, "Export-Verzeichnis wieder erreichbar"), 1u);
    ASSERT_TRUE(eventually([&] { return logged(logs, log::Level::Info, "Verzeichnis wieder lesbar") == 1; }));
    EXPECT_EQ(logged(logs, log::Level::Warn, "Verzeichnis nicht lesbar: "), 1u);
    EXPECT_EQ(logged(logs, log::Level::Warn, "Davezizor"), 0u);
}

}  // namespace
