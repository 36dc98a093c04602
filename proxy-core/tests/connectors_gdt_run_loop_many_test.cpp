// A long run of the GDT connector's result loop: many files, each imported, answered and disposed
// of in turn. Every import spawns and finishes a number of coroutines and handlers on several
// worker threads, so a run of this length exercises the frame and handler allocations far more than
// the single-file cases do; under the address sanitizer it catches frames that are allocated one
// way and freed another.
#include "proxy_core/connectors/gdt/run_loop.hpp"

#include "connectors_gdt_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

namespace {

using namespace proxy_core;
using namespace proxy_core::connectors;
using namespace gdt_test;
using ::gdt::encoding::GdtCharset;
namespace fs = std::filesystem;
using RunResult = std::expected<void, connectors::DavezizorError>;

constexpr int kFiles = 60;

bool result_files_left(const fs::path& dir) {
    for (const auto& name : names_in(dir)) {
        if (name.ends_with(".GDT")) return true;
    }
    return false;
}

TEST(GdtRunLoopMany, SixtyResultFilesComeOutOneAfterTheOtherAndAreDisposedOf) {
    test_support::TempDir tmp{"gdt-run-many"};
    const fs::path import_dir = tmp.path() / "import";
    const fs::path staging = tmp.path() / "staging";
    fs::create_directories(import_dir);
    fs::create_directories(tmp.path() / "export");
    records::DeviceConfig device;
    device.id = "geraet-60";
    device.name = "Labor";
    device.connector = "gdt";
    device.values = test_support::GdtValues(tmp.path() / "export", import_dir).watched();

    Runtime rt;
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = async::spawn(rt.executor(), connectors::gdt::run_loop(tmp.path() / "spool", device, std::move(tx)));

    // Each file is written elsewhere and renamed in whole, as a device should.
    for (int i = 1; i <= kFiles; ++i) {
        const std::string name = "ERG" + std::to_string(i) + ".GDT";
        write_bytes(staging / name, gdt_bytes({{8000, "6310"},
                                               {3000, std::to_string(i)},
                                               {8410, "GLU"},
                                               {8411, "Glukose"},
                                               {8420, std::to_string(90 + i % 10)}},
                                              GdtCharset::Iso8859_15));
        fs::rename(staging / name, import_dir / name);
    }

    std::set<std::string> expected;
    for (int i = 1; i <= kFiles; ++i) expected.insert(std::to_string(i));
    std::set<std::string> patients;
    for (int i = 0; i < kFiles; ++i) {
        auto got = rt.run(next_result(rx));
        ASSERT_TRUE(got) << "result " << i;
        ASSERT_TRUE(got->patient_ref);
        EXPECT_EQ(got->device_id, "geraet-60");
        EXPECT_EQ(got->values.size(), 1u);
        patients.insert(*got->patient_ref);
        got->ack.stored();
    }
    EXPECT_EQ(patients, expected);

    // The last answer lets the loop dispose of the last file.
    const auto until = std::chrono::steady_clock::now() + kPatience;
    while (result_files_left(import_dir) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(result_files_left(import_dir)) << testing::PrintToString(names_in(import_dir));

    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_NE(task.state(), async::TaskState::Failed) << task.error_text();
}

}  // namespace
