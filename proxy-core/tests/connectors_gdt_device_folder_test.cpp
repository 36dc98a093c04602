// A whole job on a device whose export and import folders lie in a folder that refuses what shares
// and FAT media refuse (hard links, renames with RENAME_NOREPLACE, directory syncs: a FUSE file
// system on Linux, the seam of fsutil's Windows form on Windows), with the archive folder on another
// disk (where links can be made: under Wine the archive is a folder of its own in the import folder).
#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"
#include "proxy_core/connectors/gdt/run_loop.hpp"
#include "proxy_core/connectors/gdt/submit.hpp"

#include "connectors_gdt_test_util.hpp"
#include "proxy_core/async/task.hpp"
#include "test_support/refusing_mount.hpp"
#include "test_support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using namespace proxy_core;
using namespace proxy_core::connectors;
using namespace proxy_core::connectors::gdt;
using namespace gdt_test;
using namespace std::chrono_literals;
using ::gdt::encoding::GdtCharset;
using connectors::DavezizorError;
namespace fs = std::filesystem;
using test_support::names_in;
using RunResult = std::expected<void, DavezizorError>;

// The device software's read of the request file; false when there is none. On Windows it shares
// deletion, as a device that reads a share does, so that the program's renames go on meanwhile.
bool read_request_at(const fs::path& path, std::string& got, std::string& buffer) {
#ifdef _WIN32
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD n = 0;
    while (::ReadFile(h, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) && n > 0)
        got.append(buffer.data(), n);
    ::CloseHandle(h);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        got.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
#endif
    return true;
}

records::ExamOrder order(std::string nummer) {
    return records::ExamOrder{"geraet-7", "EKG01",
                              records::Patient{std::move(nummer), "Müller", "Jürgen", "01021980", "1"}};
}

class DeviceFolderJob : public ::testing::Test {
protected:
    void SetUp() override {
        auto m = test_support::RefusingMount::mount(tmp.path() / "mnt", tmp.path() / "backing");
        if (!m) GTEST_SKIP() << m.error();
        mount = std::move(*m);
        fs::create_directories(export_dir());
        fs::create_directories(import_dir());
        // The practice keeps the archive on the local disk: the import folder's archiv is a link there.
        archive_linked = test_support::symlinks_supported();
        fs::create_directories(archive_disk());
        if (archive_linked) test_support::create_directory_symlink(archive_disk(), import_dir() / "archiv");
        device.id = "geraet-7";
        device.name = "Labor";
        device.connector = "gdt";
        device.values = test_support::GdtValues(export_dir(), import_dir()).watched().debug_archive(true);
    }
    fs::path export_dir() const { return mount->path() / "export"; }
    fs::path import_dir() const { return mount->path() / "import"; }
    fs::path archive_disk() const { return archive_linked ? tmp.path() / "archiv-platte" : import_dir() / "archiv"; }
    fs::path spool_dir() const { return tmp.path() / "spool"; }
    fs::path request() const { return export_dir() / "EXPORT.GDT"; }

    // A result file written the way a device should: elsewhere on the share, then renamed in whole.
    fs::path drop(std::string_view name, std::string_view bytes) {
        const fs::path staging = mount->path() / "staging";
        fs::create_directories(staging);
        write_bytes(staging / name, bytes);
        fs::rename(staging / name, import_dir() / name);
        return import_dir() / name;
    }

    test_support::TempDir tmp{"gdt-device-folder"};
    std::unique_ptr<test_support::RefusingMount> mount;
    bool archive_linked = false;
    records::DeviceConfig device;
    RequestLedger ledger;
    LogCapture log;
    Runtime rt;
};

TEST_F(DeviceFolderJob, RequestCancelPutBackImportAndArchive) {
    // The request arrives whole; a second one finds the device busy.
    const util::Uuid job = util::Uuid::new_v4();
    auto written = submit_exam_order(job, order("1001"), device, ledger);
    ASSERT_TRUE(written) << written.error().display();
    auto expected = build_exam_request(order("1001"), *parse_settings(device.values));
    ASSERT_TRUE(expected);
    EXPECT_EQ(read_bytes(request()), *expected);
    auto busy = submit_exam_order(util::Uuid::new_v4(), order("1002"), device, ledger);
    ASSERT_FALSE(busy);
    EXPECT_TRUE(busy.error().is_busy()) << busy.error().display();

    // Another job's cancel sets the request aside, finds it is not its own, and puts it back.
    auto other = cancel_request(util::Uuid::new_v4(), records::JobPayload{order("1002")}, device, ledger);
    ASSERT_TRUE(other) << other.error().display();
    EXPECT_EQ(*other, CancelOutcome::NotOurs);
    EXPECT_EQ(read_bytes(request()), *expected);
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});
    // The job's own cancel deletes it.
    auto own = cancel_request(job, records::JobPayload{order("1001")}, device, ledger);
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_EQ(*own, CancelOutcome::Deleted);
    EXPECT_TRUE(names_in(export_dir()).empty());
    // A request that a crashed run left set aside comes back at the next start.
    write_bytes(export_dir() / (".velmor-cancel-" + util::Uuid::new_v4().to_string() + "-0-EXPORT.GDT"), *expected);
    auto restored = restore_hidden_requests(*parse_settings(device.values));
    ASSERT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(*restored, 1u);
    EXPECT_EQ(names_in(export_dir()), std::vector<std::string>{"EXPORT.GDT"});
    EXPECT_EQ(read_bytes(request()), *expected);

    // The result with an attachment is imported from the share and archived on the other disk.
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = async::spawn(rt.executor(), run_loop(spool_dir(), device, std::move(tx)));
    write_bytes(import_dir() / "bild.pdf", "anhang");
    const fs::path file = drop(
        "ERGEBNIS.GDT", gdt_bytes({{8000, "6310"}, {3000, "1001"}, {8410, "GLU"}, {8420, "98"}, {6305, "bild.pdf"}},
                                  GdtCharset::Iso8859_15));
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    EXPECT_EQ(got->patient_ref, "1001");
    ASSERT_EQ(got->attachments.size(), 1u);
    EXPECT_EQ(read_bytes(got->attachments[0]), "anhang");
    got->ack.stored();
    // Across disks a move claims its target first and removes its source last: it is done once both
    // sources are gone.
    EXPECT_TRUE(eventually([&] { return !fs::exists(file) && !fs::exists(import_dir() / "bild.pdf"); }));
    EXPECT_EQ(names_in(archive_disk()), (std::vector<std::string>{"ERGEBNIS.GDT", "bild.pdf"}));
    EXPECT_EQ(read_bytes(archive_disk() / "bild.pdf"), "anhang");
    EXPECT_FALSE(fs::exists(file));

    // A broken file goes into fehlgeschlagen on the share itself, by a checked rename.
    const fs::path broken = drop("KAPUTT.GDT", "");
    EXPECT_TRUE(
        eventually([&] { return fs::exists(import_dir() / "fehlgeschlagen" / "KAPUTT.GDT") && !fs::exists(broken); }));
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_EQ(names_in(import_dir()), (std::vector<std::string>{"archiv", "fehlgeschlagen"}));
    EXPECT_EQ(log.warnings().size(), 1u);  // the parse error, and nothing about the file system
}

// The device polls its export folder: whatever it opens at the request name must be a complete
// request, while requests are written, set aside by another job's cancel and put back, and
// withdrawn by their own job's cancel, over and over.
TEST_F(DeviceFolderJob, APollingDeviceSeesTheWholeRequestOrNone) {
    auto expected = build_exam_request(order("1001"), *parse_settings(device.values));
    ASSERT_TRUE(expected);
    std::atomic<bool> done{false};
    std::atomic<int> whole{0};
    std::vector<std::string> broken;
    std::thread device_software([&] {
        std::string buffer(4096, '\0');
        while (!done.load()) {
            std::string got;
            if (!read_request_at(request(), got, buffer)) continue;  // no request: fine
            if (got == *expected) {
                whole.fetch_add(1);
            } else if (broken.size() < 10) {
                broken.push_back(got);
            }
        }
    });
    for (int round = 0; round < 60; ++round) {
        const util::Uuid job = util::Uuid::new_v4();
        auto written = submit_exam_order(job, order("1001"), device, ledger);
        ASSERT_TRUE(written) << written.error().display();
        for (int other = 0; other < 3; ++other) {
            auto put_back = cancel_request(util::Uuid::new_v4(), records::JobPayload{order("1002")}, device, ledger);
            ASSERT_TRUE(put_back) << put_back.error().display();
            ASSERT_EQ(*put_back, CancelOutcome::NotOurs);
        }
        auto own = cancel_request(job, records::JobPayload{order("1001")}, device, ledger);
        ASSERT_TRUE(own) << own.error().display();
        ASSERT_EQ(*own, CancelOutcome::Deleted);
    }
    done = true;
    device_software.join();
    EXPECT_GT(whole.load(), 0);
    for (const auto& b : broken)
        ADD_FAILURE() << "the device read " << b.size() << " of " << expected->size() << " bytes";
    EXPECT_TRUE(names_in(export_dir()).empty());
}

// Without debug_archive the result files are deleted: taken to a private name first, compared,
// then removed; on the share that is the rename without links.
TEST_F(DeviceFolderJob, WithoutArchiveTheImportedFilesAreDeleted) {
    device.values["debug_archive"] = false;
    auto [tx, rx] = async::make_mailbox<DeviceResult>(8);
    auto task = async::spawn(rt.executor(), run_loop(spool_dir(), device, std::move(tx)));
    write_bytes(import_dir() / "bild.pdf", "anhang");
    drop("ERGEBNIS.GDT", gdt_bytes({{8000, "6310"}, {3000, "1001"}, {6305, "bild.pdf"}}, GdtCharset::Iso8859_15));
    auto got = rt.run(next_result(rx));
    ASSERT_TRUE(got);
    got->ack.stored();
    EXPECT_TRUE(eventually([&] { return names_in(import_dir()) == std::vector<std::string>{"archiv"}; }));
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_TRUE(names_in(archive_disk()).empty());
    EXPECT_TRUE(log.warnings().empty());
}

}  // namespace
