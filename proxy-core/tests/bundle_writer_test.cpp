// Whole exports on a real data directory, read back with libzip.
#include "test_support/platform.hpp"
#include "proxy_core/bundle/writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "bundle_test_util.hpp"
#include "proxy_core/bundle/log_files.hpp"
#include "proxy_core/bundle/readme.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace bundle = proxy_core::bundle;
namespace fs = std::filesystem;
using bundle::DebugBundleInput;
using bundle_test::read_zip;
using bundle_test::set_mtime;
using bundle_test::unix_time;
using proxy_core::records::DeviceConfig;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Binary megabytes: the budget that the warning texts call 10 MB is 10 times this value, as the
// sizes in the budget test show.
constexpr std::uint64_t kMiB = 1024 * 1024;

// `size` bytes of numbered lines, so that a cut shows where it fell.
std::string log_bytes(std::uint64_t size, char tag) {
    std::string out;
    out.reserve(size);
    // Adds whole lines until the size is reached or passed; the last one may overshoot.
    for (std::uint64_t n = 0; out.size() < size; ++n) out += fmt::format("{} Zeile {}\n", tag, n);
    // Cuts back to the exact size, so the text can end in the middle of a line. The budget
    // arithmetic needs exact sizes more than a clean end.
    out.resize(size);
    return out;
}

// A data directory as the writer expects it, with empty log and spool directories and an empty
// queue database, so an export causes no warning except for what a test adds or removes. The
// temporary directory is declared first because the other paths are built from it.
class BundleWriter : public testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(data / "logs");
        fs::create_directories(data / "spool");
        auto q = proxy_core::queue::Queue::open(data / "queue.sqlite");
        ASSERT_TRUE(q) << q.error().display();
    }

    // Builds a fresh input each time, so a test can change its copy and still compare with an
    // unchanged one.
    DebugBundleInput input() const {
        DebugBundleInput in;
        in.logs_dir = data / "logs";
        in.spool_dir = data / "spool";
        in.queue_path = data / "queue.sqlite";
        in.app_version = "1.0.0";
        in.started_at_unix = 1700000000;
        return in;
    }

    // Looks an entry up by name. A missing one is reported as a failure and gives an empty text,
    // so the test goes on and shows its other results as well.
    std::string entry(const std::vector<bundle_test::ZipEntry>& entries, std::string_view name) const {
        for (const auto& e : entries) {
            if (e.name == name) return e.data;
        }
        ADD_FAILURE() << "no entry " << name;
        return {};
    }

    TempDir dir;
    fs::path data = dir / "data";
    fs::path dest = dir / "bundle.zip";
};

TEST_F(BundleWriter, AnExportHoldsEveryEntryInOrderDeflatedAndDatedAtTheEarliestZipDate) {
    // The file with the later name is written first, while the archive is expected to list log
    // files by name in ascending order.
    test_support::write_file(data / "logs" / "velmor-connect.2024-05-02.log", "neu\n");
    test_support::write_file(data / "logs" / "velmor-connect.2024-05-01.log", "alt\n");
    test_support::write_file(data / "spool" / "r1" / "Befund.pdf", "%PDF");
    // Much larger than the new bundle. If the old bytes were not discarded, the file would stay
    // longer than the size reported in the result.
    test_support::write_file(dest, std::string(100000, 'o'));  // an earlier export, replaced

    // Must exist before the export starts, as it records the log events checked at the end of the
    // test.
    proxy_core::log::CaptureLogs logs;
    auto result = bundle::write_debug_bundle(input(), dest);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(result->path, dest.string());
    EXPECT_EQ(result->bytes, fs::file_size(dest));
    EXPECT_THAT(result->warnings, IsEmpty());

    const auto entries = read_zip(dest);
    EXPECT_THAT(bundle_test::names(entries),
                ElementsAre("README.txt", "logs/velmor-connect.2024-05-01.log", "logs/velmor-connect.2024-05-02.log",
                            "events.json", "system.json", "devices.json", "queue.json", "spool.json"));
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE);
        EXPECT_EQ(e.opsys, ZIP_OPSYS_UNIX);
        // For entries marked as made on Unix, the upper 16 bits of the attributes hold the file
        // mode: here a regular file, readable by all and writable by its owner.
        EXPECT_EQ(e.external_attributes >> 16, 0100644u);
        std::tm local{};
        // The ZIP date field has no time zone and libzip reads it as local time. Converting back
        // to local time gives 1 January 1980 in whatever zone the test runs.
        localtime_r(&e.mtime, &local);
        EXPECT_EQ(
            std::vector<int>({local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min}),
            std::vector<int>({1980, 1, 1, 0, 0}));
    }
    // The README in the archive is the plain text for this input, as nothing had to be noted.
    EXPECT_EQ(entry(entries, "README.txt"), bundle::bundle_readme(input(), {}));
    EXPECT_EQ(entry(entries, "logs/velmor-connect.2024-05-02.log"), "neu\n");
    EXPECT_EQ(entry(entries, "events.json"), "[]");
    // The spool listing names files with the platform's separator; JSON escapes a backslash.
#ifdef _WIN32
    EXPECT_THAT(entry(entries, "spool.json"), HasSubstr(R"("relative_path": "r1\\Befund.pdf")"));
#else
    EXPECT_THAT(entry(entries, "spool.json"), HasSubstr(R"("relative_path": "r1/Befund.pdf")"));
#endif
    EXPECT_EQ(nlohmann::json::parse(entry(entries, "queue.json")).at("results_pending_upload"), 0);

    const std::string raw = test_support::read_file(dest);
    // The end records of the 64-bit format are not needed at this size, and leaving them out keeps
    // the archive in the classic format.
    EXPECT_EQ(raw.find("PK\x06\x06"), std::string::npos) << "no ZIP64 end record";
    EXPECT_EQ(raw.find("PK\x06\x07"), std::string::npos) << "no ZIP64 locator";

    const auto events = logs.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().message, "Diagnose-Bundle geschrieben");
    // Covers every event recorded during the export: the message text must not reveal where the
    // data directory lies.
    for (const auto& e : events) EXPECT_THAT(e.message, ::testing::Not(HasSubstr(dir.path().string())));
}

TEST_F(BundleWriter, LogFilesShareTheBudgetNewestFirstAndTheCutIsNoted) {
    const fs::path logs = data / "logs";
    // 6 + 5 + 1 = 12 MiB against a budget of 10. The newest file fits whole and leaves 4 MiB, the
    // second gives only its end, and the third gets nothing, although it is small.
    const std::string a = log_bytes(6 * kMiB, 'A');
    const std::string b = log_bytes(5 * kMiB, 'B');
    test_support::write_file(logs / "velmor-connect.2024-05-03.log", a);
    test_support::write_file(logs / "velmor-connect.2024-05-02.log", b);
    test_support::write_file(logs / "velmor-connect.2024-05-01.log", log_bytes(1 * kMiB, 'C'));
    // Set explicitly because files written in quick succession may carry the same time, and the
    // time decides which file the budget serves first.
    set_mtime(logs / "velmor-connect.2024-05-03.log", unix_time(3000));
    set_mtime(logs / "velmor-connect.2024-05-02.log", unix_time(2000));
    set_mtime(logs / "velmor-connect.2024-05-01.log", unix_time(1000));

    auto result = bundle::write_debug_bundle(input(), dest);
    ASSERT_TRUE(result) << result.error().display();
    // One warning covers both effects, naming the shortened file and the omitted one separately,
    // and it says where the full files are.
    EXPECT_THAT(result->warnings,
                ElementsAre("Protokolldateien im Archiv auf zusammen 10 MB gekürzt, damit das Bundle per E-Mail "
                            "versendbar bleibt. Vollständig liegen sie unverändert im Logverzeichnis " +
                            logs.string() +
                            ". Nur das Ende enthalten: velmor-connect.2024-05-02.log. Wegen des Budgets nicht "
                            "enthalten: velmor-connect.2024-05-01.log."));

    const auto entries = read_zip(dest);
    // The budget is handed out from newest to oldest, but the entries are written by name, so the
    // shortened older file comes first.
    EXPECT_THAT(bundle_test::names(entries),
                ElementsAre("README.txt", "logs/velmor-connect.2024-05-02.log", "logs/velmor-connect.2024-05-03.log",
                            "events.json", "system.json", "devices.json", "queue.json", "spool.json"));
    EXPECT_EQ(entry(entries, "logs/velmor-connect.2024-05-03.log"), a);
    const std::string tail = entry(entries, "logs/velmor-connect.2024-05-02.log");
    // The expected tail is computed independently of the reader: the last 4 MiB, less everything
    // up to and including the first line feed. The entry is therefore a little smaller than the
    // remaining budget.
    const std::string last_4_mib = b.substr(b.size() - 4 * kMiB);
    EXPECT_EQ(tail, last_4_mib.substr(last_4_mib.find('\n') + 1));
    // The README is the first entry, yet it lists what was noted while gathering the others. Their
    // contents must therefore be gathered before its text is built.
    EXPECT_THAT(entry(entries, "README.txt"),
                HasSubstr("Hinweise zur Erstellung\n-----------------------\n- Protokolldateien im Archiv"));
}

TEST_F(BundleWriter, WhatCannotBeGatheredBecomesWarningsAndErrorObjectsInBuilderOrder) {
    // Takes away each source in turn, to show that no single one can stop the export. The spool
    // directory can be removed this way because it is empty.
    fs::remove(data / "queue.sqlite");
    fs::remove(data / "spool");
    DebugBundleInput in = input();
    in.config = std::unexpected(std::string("I/O-Fehler: Permission denied"));

    auto result = bundle::write_debug_bundle(in, dest);
    ASSERT_TRUE(result) << result.error().display();
    // The order is part of the contract: log files, devices, queue, spool. The unreadable
    // configuration affects system.json too but is noted only once.
    ASSERT_EQ(result->warnings.size(), 4u);
    EXPECT_EQ(result->warnings[0], "Keine Protokolldateien in " + (data / "logs").string() + " gefunden.");
    EXPECT_EQ(result->warnings[1], "Gerätekonfiguration nicht lesbar: I/O-Fehler: Permission denied");
    EXPECT_TRUE(result->warnings[2].starts_with("Warteschlange nicht lesbar: SQLite-Fehler: ")) << result->warnings[2];
    EXPECT_EQ(result->warnings[3], "Spool-Verzeichnis nicht gefunden: " + (data / "spool").string());
    // Looking for the counters must not bring the database back as an empty file.
    EXPECT_FALSE(fs::exists(data / "queue.sqlite"));

    const auto entries = read_zip(dest);
    // No log file was there, so no entry under logs/ exists. The sections are all present even
    // where their source was missing.
    EXPECT_EQ(entries.size(), 6u) << "README and all five sections";
    EXPECT_EQ(entry(entries, "devices.json"), "{\n  \"error\": \"I/O-Fehler: Permission denied\"\n}");
    const auto queue = nlohmann::json::parse(entry(entries, "queue.json"));
    // The error is the only key, so no counters stand beside it that could be taken for real
    // values.
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.at("error").get<std::string>().starts_with("SQLite-Fehler: "));
    // A missing spool directory gives an empty list and not an error object; the warning alone
    // tells the difference.
    EXPECT_EQ(entry(entries, "spool.json"), "[]");
    EXPECT_TRUE(nlohmann::json::parse(entry(entries, "system.json")).contains("paired_note"));
    // Building the README again from the returned warnings gives the same text, so the caller and
    // the archive report the same list in the same order.
    EXPECT_EQ(entry(entries, "README.txt"), bundle::bundle_readme(in, result->warnings));
}

TEST_F(BundleWriter, AMissingLogDirectoryIsNotedOnce) {
    fs::remove(data / "logs");
    auto result = bundle::write_debug_bundle(input(), dest);
    ASSERT_TRUE(result) << result.error().display();
    // Exactly one warning: the unreadable directory is not followed by a second note that no log
    // files were found.
    EXPECT_THAT(result->warnings, ElementsAre("Protokollverzeichnis nicht lesbar (" + (data / "logs").string() +
                                              "): Datei oder Verzeichnis nicht gefunden"));
}

TEST_F(BundleWriter, NoTokenKeyOrStoredSecretEntersTheBundle) {
    auto keyring = std::make_shared<proxy_core::platform::MemoryCredentialStore>();
    auto store = proxy_core::config_store::ConfigStore::with_keyring(data / "config.bin", keyring);
    auto config = proxy_core::records::starting_config();
    // The marker "SECRET" is placed in a value outside the schema and in the sharing list, and
    // below also in the tenant record, so one search finds a leak from each of these places.
    config.devices = {DeviceConfig{.id = "d-1",
                                   .name = "Labor",
                                   .connector = "gdt",
                                   .values = {{"export_dir", "/srv/export"}, {"api_key", "SECRET-VALUE"}},
                                   .shared_with = {"SECRET-COMPANY"}}};
    proxy_core::records::TenantRecord tenant;
    tenant.tenant_id = "t-1";
    tenant.device_client_id = "SECRET-CLIENT";
    config.tenants = {tenant};
    ASSERT_TRUE(proxy_core::config_store::write_file(*store, config));
    // Data files where the log files are: they must stay out as well.
    fs::copy_file(data / "config.bin", data / "logs" / "config.bin");
    fs::copy_file(data / "queue.sqlite", data / "logs" / "queue.sqlite");

    DebugBundleInput in = input();
    // Uses the real schema of the gdt connector instead of a made-up one, so a field newly
    // declared there under the marked key would be noticed here.
    in.config = bundle::gather_config(*store, [](std::string_view kind) -> std::optional<bundle::Schema> {
        if (kind == proxy_core::connectors::gdt::kKind) return proxy_core::connectors::gdt::config_schema();
        return std::nullopt;
    });
    ASSERT_TRUE(in.config) << in.config.error();

    auto result = bundle::write_debug_bundle(in, dest);
    ASSERT_TRUE(result) << result.error().display();
    const auto entries = read_zip(dest);
    // The two data files are the only files in the log directory, and both are refused, which
    // leaves no entry under logs/ at all.
    EXPECT_THAT(bundle_test::names(entries), ::testing::Not(::testing::Contains(HasSubstr("logs/"))));
    // The entries have been unpacked while reading the archive. A search in the raw file would
    // miss text hidden by the compression.
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        EXPECT_EQ(e.data.find("SECRET"), std::string::npos);
        EXPECT_EQ(e.data.find("VLP1"), std::string::npos);
    }
    // The declared value is present, which proves that the configuration did reach the bundle and
    // that the search above was not passed merely because the section was empty.
    EXPECT_EQ(nlohmann::json::parse(entry(entries, "devices.json"))[0].at("values"),
              nlohmann::json::parse(R"({"export_dir": "/srv/export"})"));
}

TEST_F(BundleWriter, ADestinationThatCannotBeCreatedFailsAndLeavesNothing) {
    // The parent directory does not exist. The writer reports this and does not create directories
    // on the way to the destination.
    const fs::path nowhere = dir / "missing" / "bundle.zip";
    auto result = bundle::write_debug_bundle(input(), nowhere);
    ASSERT_FALSE(result);
    // The error can be compared with its kind alone, while the text for the user, checked next,
    // adds the path and the system's reason.
    EXPECT_EQ(result.error(), bundle::BundleError::Io);
    EXPECT_EQ(result.error().display(),
              "Zielpfad nicht beschreibbar (" + nowhere.string() + "): Datei oder Verzeichnis nicht gefunden");
    EXPECT_FALSE(fs::exists(dir / "missing"));

    // The second kind of failure, built directly to fix the wording: the library's own message
    // follows a prefix.
    EXPECT_EQ(bundle::BundleError::zip("Write error").display(), "ZIP-Fehler: Write error");
}

}  // namespace
