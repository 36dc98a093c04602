// Result import: 1,000 result files (five values and one attachment each) dropped into a device's
// import directory at once and imported through the run loop by a fake engine that answers every
// result as stored; then single files dropped one at a time. It prints the poll interval the
// watcher really uses (the device asks for 20 ms; the watcher raises that to its floor), the time
// from the first drop until every file is gone, and per file the time from the moment it was
// complete in the import directory (renamed into place) to the moment the engine had its result.
// Last, the direct cost of one import without watcher.
#include "proxy_core/connectors/gdt/import.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/watcher/watcher.hpp"

#include "proxy_core/async/mailbox.hpp"
#include "proxy_core/async/task.hpp"
#include "proxy_core/log/console.hpp"
#include "proxy_core/log/log.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/temp_dir.hpp"

#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core;
using proxy_core::connectors::DeviceResult;
namespace cg = proxy_core::connectors::gdt;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 1000;
// Files dropped one at a time after the burst, each once the one before was taken.
constexpr int kSingles = 20;

std::string result_file(int i) {
    std::string out;
    auto line = [&](std::uint16_t id, const std::string& text) {
        out += *::gdt::parser::write_line(id, ::gdt::encoding::encode(::gdt::encoding::GdtCharset::Iso8859_15, text));
    };
    line(8000, "6310");
    line(8315, "VELMORAT");
    line(8316, "GERAET01");
    line(3000, std::to_string(10000 + i));
    line(3101, "Müller");
    line(3102, "Jürgen");
    line(3103, "01021970");
    for (int t = 0; t < 5; ++t) {
        line(8410, fmt::format("T{}", t));
        line(8411, fmt::format("Größe {}", t));
        line(8420, fmt::format("{},{}", 10 + t, i % 10));
        line(8421, "mg/dl");
        line(8460, "5-20");
    }
    line(6305, fmt::format("anhang\\bild_{}.pdf", i));
    return out;
}

void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// When each file was complete in the import directory and when the engine had its result, by file
// number (the patient number less 10000).
struct Timeline {
    std::mutex lock;
    std::vector<Clock::time_point> complete;
    std::vector<Clock::time_point> handed;
    explicit Timeline(std::size_t n) : complete(n), handed(n) {}
};

// The fake engine: takes each result, notes when, and answers it as stored.
asio::awaitable<void> engine(async::Receiver<DeviceResult> rx, std::atomic<int>& received, Timeline* timeline) {
    for (;;) {
        auto got = co_await rx.receive();
        if (!got) co_return;
        const auto now = Clock::now();
        if (timeline != nullptr && got->patient_ref) {
            const std::size_t i = std::stoul(*got->patient_ref) - 10000;
            std::lock_guard guard(timeline->lock);
            if (i < timeline->handed.size()) timeline->handed[i] = now;
        }
        got->ack.stored();
        received.fetch_add(1);
    }
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Median, 90th percentile and largest of the latencies of files [first, last).
void print_latencies(std::string_view what, Timeline& t, std::size_t first, std::size_t last) {
    std::vector<double> ms;
    {
        std::lock_guard guard(t.lock);
        for (std::size_t i = first; i < last; ++i) ms.push_back(ms_of(t.handed[i] - t.complete[i]));
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
    fmt::print("  {}: complete to handed to the engine, median {:.1f} ms, 90% {:.1f} ms, max {:.1f} ms\n", what,
               at(0.5), at(0.9), ms.back());
}

std::size_t gdt_files_left(const fs::path& dir) {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".gdt") ++n;
    return n;
}

}  // namespace

int main() {
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });

    test_support::TempDir tmp("gdt-import-bench");
    const fs::path import_dir = tmp.path() / "import";
    const fs::path staging = tmp.path() / "staging";
    const fs::path spool_dir = tmp.path() / "spool";
    fs::create_directories(import_dir / "anhang");
    fs::create_directories(staging);
    fs::create_directories(tmp.path() / "export");

    // Prepared beforehand, so that the timing holds only the drop (renames) and the import.
    const std::string attachment(16 * 1024, 'p');
    for (int i = 0; i < kFiles + kSingles; ++i) {
        write(staging / fmt::format("E{:04}.gdt", i), result_file(i));
        write(import_dir / "anhang" / fmt::format("bild_{}.pdf", i), attachment);
    }

    records::DeviceConfig device;
    device.id = "bench";
    device.connector = "gdt";
    device.values = test_support::GdtValues(tmp.path() / "export", import_dir).watched();
    const auto asked = cg::result_poll_interval(device.values);
    const auto poll = watcher::effective_poll_interval(asked);
    // Warnings of the imports show on standard error; nothing else is written.
    proxy_core::log::install(
        std::make_unique<proxy_core::log::Logger>(proxy_core::log::Filter::at_least(proxy_core::log::Level::Warn),
                                                  std::vector<std::shared_ptr<proxy_core::log::Layer>>{
                                                      std::make_shared<proxy_core::log::ConsoleLayer>(false, stderr)}));
    cg::RunOptions options;

    Timeline timeline(kFiles + kSingles);
    auto [tx, rx] = async::make_mailbox<DeviceResult>(64);
    std::atomic<int> received{0};
    auto engine_task = async::spawn(io.get_executor(), engine(std::move(rx), received, &timeline));
    auto run = async::spawn(io.get_executor(), cg::run_loop(spool_dir, device, std::move(tx), options));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the watcher's first poll has passed

    const auto drop = [&](int i) {
        const std::string name = fmt::format("E{:04}.gdt", i);
        fs::rename(staging / name, import_dir / name);
        std::lock_guard lock(timeline.lock);
        timeline.complete[static_cast<std::size_t>(i)] = Clock::now();
    };
    // Waits, within a generous limit, until `count` results were taken and no result file is left.
    const auto wait_for = [&](int count) {
        const auto limit = Clock::now() + std::chrono::minutes(5);
        while (received.load() < count || gdt_files_left(import_dir) > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (Clock::now() > limit) {
                fmt::print(stderr, "gave up: {} of {} imported\n", received.load(), count);
                std::exit(1);
            }
        }
    };

    const auto began = Clock::now();
    for (int i = 0; i < kFiles; ++i) drop(i);
    const auto dropped = Clock::now();
    wait_for(kFiles);
    const auto done = Clock::now();
    for (int i = kFiles; i < kFiles + kSingles; ++i) {
        drop(i);
        wait_for(i + 1);
    }
    run.abort();
    run.join_blocking(std::chrono::seconds(10));
    engine_task.abort();
    engine_task.join_blocking(std::chrono::seconds(10));

    const auto ms = ms_of;
    fmt::print("gdt_import_bench: {} result files (5 values, 1 attachment of 16 KiB each)\n", kFiles);
    fmt::print(
        "  poll interval: {:.0f} ms (the device asks for {:.0f} ms; the watcher's floor is {} ms), a file is "
        "offered after two settling periods\n",
        ms(poll), ms(asked), watcher::kMinPollInterval.count());
    fmt::print("  drop (renames):           {:8.1f} ms\n", ms(dropped - began));
    fmt::print("  drop until all imported:  {:8.1f} ms  ({:.0f} files/s)\n", ms(done - began),
               kFiles / (ms(done - began) / 1000.0));
    print_latencies(fmt::format("{} dropped at once", kFiles), timeline, 0, kFiles);
    print_latencies(fmt::format("{} dropped one at a time", kSingles), timeline, kFiles, kFiles + kSingles);

    // The import alone, without watcher and settling: the same files through process_result_file.
    const fs::path direct = tmp.path() / "direct";
    fs::create_directories(direct / "anhang");
    for (int i = 0; i < kFiles; ++i) {
        write(direct / fmt::format("E{:04}.gdt", i), result_file(i));
        write(direct / "anhang" / fmt::format("bild_{}.pdf", i), attachment);
    }
    auto [tx2, rx2] = async::make_mailbox<DeviceResult>(64);
    std::atomic<int> received2{0};
    auto engine2 = async::spawn(io.get_executor(), engine(std::move(rx2), received2, nullptr));
    cg::ImportOptions import_options;
    const auto direct_began = Clock::now();
    auto all = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kFiles; ++i) {
                co_await cg::process_result_file(direct / fmt::format("E{:04}.gdt", i), direct, spool_dir, "bench",
                                                 ::gdt::encoding::GdtCharset::Iso8859_15, false, tx2, import_options);
            }
        },
        asio::use_future);
    all.get();
    const auto direct_done = Clock::now();
    fmt::print("  process_result_file alone: {:7.1f} ms  ({:.1f} us per file)\n", ms(direct_done - direct_began),
               ms(direct_done - direct_began) * 1000.0 / kFiles);
    tx2.reset();
    engine2.join_blocking(std::chrono::seconds(10));

    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
    return 0;
}
