// A kill at any point of disposing of a result file and its attachments, one of them in a
// sub-folder: once the device's run has started again, nothing of the result is left in the import
// directory and its result is stored once. A child process (this test binary started again with
// only its child test selected) runs the device's connector and kills itself (SIGKILL;
// TerminateProcess on Windows) just before or just after one of the disposal's renames (each file
// is first renamed away: to its hidden name, or into "archiv"); the restart runs in this process.
// The same on a folder that refuses hard links and no-replace renames: a FUSE mount on Linux; on
// Windows, where Wine's folders refuse neither, the child's file-system seam refuses hard links as
// shares and FAT media do (Windows' own no-replace move works on every file system).
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"

#include "connectors_gdt_test_util.hpp"
#include "child_process.hpp"
#include "proxy_core/async/task.hpp"
#include "test_support/child_process.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"
#include "test_support/refusing_mount.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace proxy_core;
using namespace proxy_core::connectors;
using namespace proxy_core::connectors::gdt;
using namespace gdt_test;
namespace fs = std::filesystem;

constexpr const char* kDirVariable = "VELMOR_DISPOSAL_DIR";
// Set: the child's seam refuses hard links, as a share does.
constexpr const char* kRefuseLinksVariable = "VELMOR_DISPOSAL_REFUSE_LINKS";
constexpr const char* kImportVariable = "VELMOR_DISPOSAL_IMPORT";
constexpr const char* kPointVariable = "VELMOR_DISPOSAL_POINT";
constexpr const char* kArchiveVariable = "VELMOR_DISPOSAL_ARCHIVE";
constexpr const char* kChildTest = "DisposalCrashChild.RunsTheDeviceUntilItsKillPoint";
constexpr int kKilled = 1000;

// The data directory (spool, the stored results) and the device's folders.
struct Place {
    fs::path dir;
    fs::path import_dir;
    bool archive = false;
    fs::path spool_dir() const { return dir / "spool"; }
    fs::path stored_file() const { return dir / "stored.txt"; }
    records::DeviceConfig device() const {
        records::DeviceConfig d;
        d.id = "D1";
        d.name = "Labor";
        d.connector = "gdt";
        d.values = test_support::GdtValues(dir / "export", import_dir).watched().debug_archive(archive);
        return d;
    }
    std::vector<std::string> stored() const {
        std::vector<std::string> lines;
        std::ifstream in(stored_file());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// The engine's part, as far as the import relies on it: a result is stored durably before the
// answer, and a file whose result is stored already (by its digest) is answered AlreadyStored.
asio::awaitable<void> store_results(async::Receiver<DeviceResult> results, Place place) {
    for (;;) {
        auto result = co_await results.receive();
        if (!result) co_return;
        const std::vector<std::string> known = place.stored();
        if (std::find(known.begin(), known.end(), result->source_digest.value_or("")) != known.end()) {
            result->ack.already_stored();
            continue;
        }
        {
            // Written through to the system before the answer: a kill after it keeps the line.
            std::ofstream out(place.stored_file(), std::ios::binary | std::ios::app);
            out << result->source_digest.value_or("") << "\n";
            out.flush();
            if (!out) std::abort();
        }
        result->ack.stored();
    }
}

// The device's run (its start clean-ups, then the run loop) with the store above.
class Device {
public:
    Device(const Place& place, RunOptions options = {}) {
        auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
        connector_ = std::make_shared<GdtDavezizor>(place.spool_dir(), &process_request_ledger(), system_file_ops(),
                                                    std::move(options));
        store_ = async::spawn(rt_.executor(), store_results(std::move(rx), place));
        run_ = async::spawn(rt_.executor(), connector_->run(place.device(), std::move(tx)));
    }
    ~Device() {
        run_.abort();
        EXPECT_TRUE(run_.join_blocking(kPatience));
        store_.abort();
        EXPECT_TRUE(store_.join_blocking(kPatience));
    }

private:
    Runtime rt_;
    std::shared_ptr<GdtDavezizor> connector_;
    async::TaskHandle<void> store_;
    async::TaskHandle<std::expected<void, connectors::DavezizorError>> run_;
};

// Every file below the import directory but inside "archiv", hidden names included. A listing that
// fails part-way (a folder the running device removes meanwhile) says so in the list: what it had
// seen so far may be nothing while the device is still putting a file back.
std::vector<std::string> files_left(const fs::path& import_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(import_dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it.depth() == 0 && it->path().filename() == "archiv") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code type_ec;  // a file that went meanwhile is no longer left
        if (!it->is_directory(type_ec) && !type_ec) out.push_back(it->path().lexically_relative(import_dir).string());
    }
    if (ec) out.push_back("(listing failed: " + ec.message() + ")");
    return out;
}

// The child's exit: kKilled when it ended itself as a kill does, its exit code otherwise.
int run_child(const Place& place, const std::string& point, bool refuse_links) {
    child_process::Variables variables{{kDirVariable, test_support::utf8(place.dir)},
                                       {kImportVariable, test_support::utf8(place.import_dir)},
                                       {kPointVariable, point},
                                       {kArchiveVariable, place.archive ? "1" : "0"}};
    if (refuse_links) variables.emplace_back(kRefuseLinksVariable, "1");
    const auto ended = child_process::run_test(kChildTest, variables);
    if (ended.ended_abruptly()) return kKilled;
    return ended.how == child_process::Ended::Exited ? ended.value : -1;
}

bool within(std::chrono::milliseconds limit, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Each point as "before:N" or "after:N": the Nth rename of the disposal (three files, three renames).
const std::vector<std::string> kPoints = {"before:1", "after:1", "before:2", "after:2", "before:3", "after:3"};

void drop_result(const Place& place) {
    write_bytes(place.import_dir / "bild.pdf", "%PDF bild");
    write_bytes(place.import_dir / "sub" / "scan.pdf", "%PDF scan");
    const fs::path staging = place.dir / "staging" / "R1.GDT";
    write_bytes(
        staging,
        gdt_bytes({{8000, "6310"}, {3000, "1"}, {8410, "K"}, {8420, "5"}, {6305, "bild.pdf"}, {6305, "sub\\scan.pdf"}},
                  ::gdt::encoding::GdtCharset::Iso8859_15));
    // Renamed in whole, as a device should write it; across file systems it is copied in first.
    fs::copy_file(staging, place.import_dir / ".R1.tmp");
    fs::rename(place.import_dir / ".R1.tmp", place.import_dir / "R1.GDT");
}

// Kills at every point, in delete and in archive mode, in import directories that `make_import`
// gives (one per case); each restart must leave nothing and store nothing twice.
void kill_at_every_point(const fs::path& data_root, const std::function<fs::path(const std::string&)>& make_import,
                         bool refuse_links = false) {
    for (const bool archive : {false, true}) {
        for (const std::string& point : kPoints) {
            const std::string name = std::string(archive ? "archiv-" : "loeschen-") + point.substr(0, point.find(':')) +
                                     point.substr(point.find(':') + 1);
            SCOPED_TRACE(name);
            Place place{data_root / name, make_import(name), archive};
            fs::create_directories(place.dir / "export");
            fs::create_directories(place.import_dir / "sub");
            drop_result(place);

            ASSERT_EQ(run_child(place, point, refuse_links), kKilled);
            ASSERT_EQ(place.stored().size(), 1u);  // the disposal begins only once the result is stored

            {
                Device restart(place);
                const bool emptied = within(std::chrono::seconds(5), [&] {
                    return files_left(place.import_dir).empty() && fs::exists(place.spool_dir()) &&
                           names_in(place.spool_dir()).size() == 1;
                });
                EXPECT_TRUE(emptied);
            }
            EXPECT_EQ(files_left(place.import_dir), std::vector<std::string>{});
            EXPECT_EQ(place.stored().size(), 1u);
            if (archive) {
                EXPECT_EQ(names_in(place.import_dir / "archiv"),
                          (std::vector<std::string>{"R1.GDT", "bild.pdf", "scan.pdf"}));
            }
        }
    }
}

TEST(DisposalCrash, AKillAtAnyPointOfTheDisposalLeavesNoFileOnceTheDeviceRunsAgain) {
    test_support::TempDir tmp{"gdt-disposal-crash"};
    kill_at_every_point(tmp.path(), [&](const std::string& name) { return tmp.path() / name / "import"; });
}

TEST(DisposalCrash, OnAFolderWithoutHardLinksTooAKillLeavesNoFile) {
    test_support::TempDir tmp{"gdt-disposal-crash-share"};
#ifdef _WIN32
    kill_at_every_point(
        tmp.path() / "data", [&](const std::string& name) { return tmp.path() / "share" / name; }, true);
#else
    auto mount = test_support::RefusingMount::mount(tmp.path() / "mnt", tmp.path() / "backing");
    if (!mount) GTEST_SKIP() << mount.error();
    kill_at_every_point(tmp.path() / "data", [&](const std::string& name) { return (*mount)->path() / name; });
#endif
}

// The child: started by the tests above; runs the device and kills itself at its point.
TEST(DisposalCrashChild, RunsTheDeviceUntilItsKillPoint) {
    const char* dir = std::getenv(kDirVariable);
    const char* import_dir = std::getenv(kImportVariable);
    const char* point = std::getenv(kPointVariable);
    const char* archive = std::getenv(kArchiveVariable);
    if (!dir || !import_dir || !point || !archive) GTEST_SKIP() << "runs only as the child of the DisposalCrash tests";
    const Place place{dir, import_dir, std::string(archive) == "1"};
    const std::string at = point;
    const bool before = at.starts_with("before:");
    const int nth = std::stoi(at.substr(at.find(':') + 1));

    // Counts the renames that the disposal makes (a refused attempt of a faster way is none).
    auto done = std::make_shared<int>(0);
    RunOptions options;
    const fsutil::WriteOps sys = fsutil::system_write_ops();
    options.import.free_names.ops.rename = [=](int fd, const char* from, int to_fd, const char* to, unsigned flags) {
        if (before && *done == nth - 1) test_support::end_abruptly();
        const int renamed = sys.rename(fd, from, to_fd, to, flags);
        if (renamed == 0 && ++*done == nth && !before) test_support::end_abruptly();
        return renamed;
    };
    if (std::getenv(kRefuseLinksVariable) != nullptr) {
        options.import.free_names.ops.link = [](int, const char*, int, const char*) {
            errno = EPERM;
            return -1;
        };
    }
    Device device(place, options);
    // The point comes within a few polls; a child that never reaches it ends on its own.
    std::this_thread::sleep_for(std::chrono::seconds(20));
    child_process::end_here(5);
}

}  // namespace
