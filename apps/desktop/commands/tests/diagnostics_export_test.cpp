// The diagnostics export through the dispatcher, on a real data directory with a seeded credential
// store, configuration and queue. The archive is read back with Python's zipfile module, a reader
// independent of the library that wrote it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "command_fixture.hpp"
#include "proxy_core/bundle/readme.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/platform.hpp"
#include "test_support/sqlite_exec.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;
namespace records = proxy_core::records;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists every entry (name, DOS date and time, Unix mode, creating system, method, extra fields,
// and which zlib levels reproduce its stored deflate stream byte for byte), checks the CRCs and
// extracts the entries into a directory.
constexpr std::string_view kReader = R"py(
import json, struct, sys, zipfile, zlib
path, out_dir = sys.argv[1], sys.argv[2]
archive = zipfile.ZipFile(path)
raw = open(path, 'rb').read()
entries = []
for info in archive.infolist():
    header = struct.unpack('<IHHHHHIIIHH', raw[info.header_offset:info.header_offset + 30])
    start = info.header_offset + 30 + header[9] + header[10]
    stored = raw[start:start + info.compress_size]
    data = archive.read(info)
    levels = []
    for level in range(1, 10):
        # Raw deflate with zlib's largest memory level, as zip writers commonly set it.
        packer = zlib.compressobj(level, zlib.DEFLATED, -15, 9)
        if packer.compress(data) + packer.flush() == stored:
            levels.append(level)
    entries.append({'name': info.filename, 'date_time': list(info.date_time), 'mode': info.external_attr >> 16,
                    'create_system': info.create_system, 'method': info.compress_type,
                    'local_extra': header[10], 'central_extra': len(info.extra), 'levels': levels})
print(json.dumps({'bad_crc': archive.testzip(), 'zip64': b'PK\x06\x06' in raw or b'PK\x06\x07' in raw,
                  'entries': entries}))
archive.extractall(out_dir)
)py";

#ifdef _WIN32
// The reader is Debian's Python, which a Windows test program under Wine does not start (popen goes
// through Wine's cmd.exe, which runs no Linux program): the export itself runs, its bytes are read
// back by the Linux build.
constexpr bool kReaderRuns = false;
#else
constexpr bool kReaderRuns = true;
#endif
constexpr const char* kNoReader = "Wine: the independent zip reader (Python) is a Linux program";

class DiagnosticsExport : public CommandFixture {
protected:
    fs::path data() const { return dir / "data"; }

    // The listing is the JSON the reader script prints; the directory holds the entries it
    // unpacked. Contents are therefore read as ordinary files, while order and zip attributes come
    // from the listing.
    struct Archive {
        nlohmann::json listing;
        fs::path extracted;
        std::string entry(std::string_view name) const { return test_support::read_file(extracted / name); }
        // Keeps the order of the archive's own directory, which the order check in the first test
        // relies on.
        std::vector<std::string> names() const {
            std::vector<std::string> out;
            for (const auto& e : listing["entries"]) out.push_back(e["name"]);
            return out;
        }
    };

    // Writes the script to disk, runs it on the zip and parses what it prints. The script exits
    // early with a Python error on a damaged archive, which shows up here as output that is not
    // valid JSON.
    Archive read_archive(const fs::path& zip) {
        const fs::path script = dir / "read_zip.py";
        test_support::write_file(script, kReader);
        Archive archive{{}, dir / "extracted"};
        const std::string command =
            "/usr/bin/python3 '" + script.string() + "' '" + zip.string() + "' '" + archive.extracted.string() + "'";
        // Releasing the pipe calls pclose, which waits for the script to end. The script unpacks
        // after printing, so the extracted files are complete only once this function has
        // returned.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        EXPECT_TRUE(pipe) << command;
        std::string out;
        char buffer[4096];
        // Reads until the script closes its output; the check of pipe skips the loop when popen
        // failed.
        for (std::size_t n; pipe && (n = fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
        // With exceptions switched off, bad input gives a discarded value, so the next line can
        // report the raw output.
        archive.listing = nlohmann::json::parse(out, nullptr, false);
        EXPECT_FALSE(archive.listing.is_discarded()) << "the reader said: " << out;
        return archive;
    }

    // An export's answer as JSON, or the test fails.
    proxy_core::bundle::DebugBundleResult export_to(const fs::path& dest) {
        const nlohmann::json answer = ok("export_debug_bundle", {{"dest", test_support::utf8(dest)}});
        proxy_core::bundle::DebugBundleResult result;
        // A null answer ends here with a default result, because the fields below cannot be read
        // from null.
        if (answer.is_null()) return result;
        // Exactly path, bytes and warnings: a further field in the answer would have to be added
        // here too.
        EXPECT_EQ(answer.size(), 3u) << answer.dump();
        result.path = answer["path"];
        result.bytes = answer["bytes"];
        result.warnings = answer["warnings"];
        return result;
    }

    // Restores the two variables the bundle records once the test ends.
    struct EnvGuard {
        EnvGuard() {
            for (const char* name : {"VELMOR_BASE_URL", "VELMOR_CLIENT_ID"}) {
                // The value is copied into a string, since the pointer from getenv may become
                // invalid once the environment changes.
                if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
            }
        }
        // Both variables are removed first and only the saved ones set again, so a variable that
        // was unset before the test is unset afterwards.
        ~EnvGuard() {
            unsetenv("VELMOR_BASE_URL");
            unsetenv("VELMOR_CLIENT_ID");
            for (const auto& [name, value] : saved) setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<std::pair<std::string, std::string>> saved;
    };
};

TEST_F(DiagnosticsExport, TheArchiveHoldsItsEntriesInOrderWithFixedOptionsAndNoSecret) {
    EnvGuard env;
    // One variable is unset and the other set, so that system.json can show both cases: an unset
    // variable is left out, a set one appears with its value.
    unsetenv("VELMOR_BASE_URL");
    setenv("VELMOR_CLIENT_ID", "client-aus-der-umgebung", 1);

    // Two accounts; the second with tokens that must never leave the credential store.
    bind("t-1", "SECRET-COMPANY-UUID");
    // Each planted value contains the word SECRET, so one search term at the end of the test finds
    // a leak from any of these places.
    const records::TokenSet secret_tokens{.access_token = "SECRET-ACCESS-TOKEN",
                                          .refresh_token = "SECRET-REFRESH-TOKEN",
                                          .expires_at = 4'000'000'000,
                                          .device_client_id = "SECRET-DEVICE-CLIENT"};
    ASSERT_TRUE(state->token_store->upsert_binding("t-2", secret_tokens));
    // The two accounts get different exit reasons so that the summary in last_exit has to choose
    // between them.
    state->link_status_map->set_exit("t-1", proxy_core::engine::LinkExit::ReonboardingRequired);
    state->link_status_map->set_exit("t-2", proxy_core::engine::LinkExit::Revoked);
    // d-1 carries an api_key and a sharing that must not reach devices.json; d-2 names a connector
    // without a schema, which has to produce a warning instead of failing the export. This update
    // also writes the configuration file that is copied into the log folder further down.
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [](records::ConfigFile& f) {
        f.devices = {
            records::DeviceConfig{.id = "d-1",
                                  .name = "Labor",
                                  .connector = "gdt",
                                  .values = {{"export_dir", "/srv/export"}, {"api_key", "SECRET-API-KEY"}},
                                  .shared_with = {"SECRET-SHARED-COMPANY"}},
            records::DeviceConfig{
                .id = "d-2", .name = "Altgerät", .connector = "unbekannt", .values = {}, .shared_with = {}},
        };
    }));
    state->event_log_handle->push(proxy_core::event_log::EventLevel::Info, "test_started", "Test beginnt");

    // Opening the queue creates the database and its tables, which the raw insert below needs; the
    // opened queue itself is dropped at once.
    ASSERT_TRUE(proxy_core::queue::Queue::open(data() / "queue.sqlite"));
    test_support::raw_exec(data() / "queue.sqlite",
                           "INSERT INTO jobs (uuid, device_id, payload_json, status, created_at, updated_at, "
                           "tenant_id) VALUES ('00000000-0000-4000-8000-000000000001', 'd-1', "
                           "'{\"patient\":\"SECRET-PATIENT\"}', 'received', 1000, 1000, 't-1');");

    // Log files, and data files that never go into a bundle even where the log files lie.
    std::string newest;
    // The factor scatters the leading numbers while keeping them repeatable: n = 1, 2, 3 gives
    // 919, 838, 757. About 20,000 lines are needed, so the product stays far below the limit of
    // int. The varied text makes the compression levels produce different bytes.
    for (int n = 0; newest.size() < 300'000; ++n) newest += fmt::format("{} Zeile {}\n", n * 7919 % 1000, n);
    // The later day is written first, so the date order expected in the archive cannot come from
    // the order of writing.
    test_support::write_file(data() / "logs/velmor-connect.2024-05-02.log", newest);
    test_support::write_file(data() / "logs/velmor-connect.2024-05-01.log", "alt\n");
    // Copied only now, after the configuration and the queue have been filled, so the copies hold
    // real content that would be noticed in the bundle.
    fs::copy_file(config_path(), data() / "logs/config.bin");
    fs::copy_file(data() / "queue.sqlite", data() / "logs/queue.sqlite");
    test_support::write_file(data() / "logs/queue.sqlite-wal", "SECRET-WAL");
    test_support::write_file(data() / "logs/queue.sqlite-shm", "SECRET-SHM");
    test_support::write_file(data() / "spool/r1/Befund.pdf", "SECRET-PDF-CONTENT");

    const fs::path dest = dir / "bundle.zip";
    test_support::write_file(dest, std::string(50'000, 'o'));  // an earlier export is replaced
    const proxy_core::bundle::DebugBundleResult result = export_to(dest);
    EXPECT_EQ(result.path, test_support::utf8(dest));
    // The reported size must be that of the finished file, with nothing left over from the earlier
    // one.
    EXPECT_EQ(result.bytes, fs::file_size(dest));
    EXPECT_THAT(result.warnings, ElementsAre("Gerät \"Altgerät\" (d-2): kein Schema für Davezizor \"unbekannt\" "
                                             "gefunden, Konfigurationswerte fehlen in devices.json."));

    // Placed after the checks of the answer, so those still run where the reader cannot; the rest
    // of the test needs the unpacked archive.
    if (!kReaderRuns) GTEST_SKIP() << kNoReader;
    const Archive archive = read_archive(dest);
    // testzip gives the name of the first damaged entry, or None, which arrives here as null.
    EXPECT_TRUE(archive.listing["bad_crc"].is_null());
    EXPECT_EQ(archive.listing["zip64"], false);
    // The exact list also shows that the configuration, the database and its side files were
    // passed over although they lie in the log folder.
    EXPECT_THAT(archive.names(),
                ElementsAre("README.txt", "logs/velmor-connect.2024-05-01.log", "logs/velmor-connect.2024-05-02.log",
                            "events.json", "system.json", "devices.json", "queue.json", "spool.json"));
    for (const auto& e : archive.listing["entries"]) {
        SCOPED_TRACE(e["name"].get<std::string>());
        // The earliest date the zip format can express. A fixed value keeps the time of the export
        // out of the entries.
        EXPECT_EQ(e["date_time"], nlohmann::json::array({1980, 1, 1, 0, 0, 0}));
        // Octal: a regular file, readable and writable by its owner and readable by others. The
        // script takes it from the upper 16 bits of the external attributes.
        EXPECT_EQ(e["mode"], 0100644);
        EXPECT_EQ(e["create_system"], 3) << "Unix";
        EXPECT_EQ(e["method"], 8) << "Deflate";
        // A small entry can compress to the same bytes at several levels, so level 6 only has to
        // be among them.
        EXPECT_THAT(e["levels"].get<std::vector<int>>(), Contains(6));
        EXPECT_EQ(e["local_extra"], 0) << "no extra field, so no time stamp of the export";
        EXPECT_EQ(e["central_extra"], 0);
    }
    // Index 2 is the log of 2024-05-02, after the README and the older log. Here no level but 6
    // reproduces the stored bytes, which settles the level used.
    EXPECT_EQ(archive.listing["entries"][2]["levels"], nlohmann::json::array({6}))
        << "the large log tells levels apart";

    // The README, byte for byte, ends with the recipient and the one warning.
    proxy_core::bundle::DebugBundleInput shown;
    // Only the version is filled in; the byte comparison below therefore also shows that the
    // README depends on nothing else in the input apart from the warnings.
    shown.app_version = "1.0.0";
    const std::string readme = archive.entry("README.txt");
    EXPECT_EQ(readme, proxy_core::bundle::bundle_readme(shown, result.warnings));
    EXPECT_THAT(readme, HasSubstr(fmt::format("\nApp-Version: 1.0.0\nSystem: linux ({})\n",
                                              proxy_core::platform::build_architecture())));
    EXPECT_THAT(readme, HasSubstr("Bei erhöhter Protokollstufe (VELMOR_LOG=debug) stehen"));
    EXPECT_TRUE(
        readme.ends_with("\nWeitergabe an: support@velmor.de\n\nHinweise zur Erstellung\n"
                         "-----------------------\n- " +
                         result.warnings[0] + "\n"));

    EXPECT_EQ(archive.entry("logs/velmor-connect.2024-05-02.log"), newest);
    const auto system = nlohmann::json::parse(archive.entry("system.json"));
    EXPECT_EQ(system["last_exit"], "revoked") << "revoked outweighs reonboarding_required";
    // Comparing the whole array pins the fields of a binding, so a company or token field added to
    // it would fail here.
    EXPECT_EQ(system["bindings"], nlohmann::json::parse(R"([
        {"connected": false, "last_exit": "reonboarding_required", "tenant_id": "t-1"},
        {"connected": false, "last_exit": "revoked", "tenant_id": "t-2"}])"));
    EXPECT_EQ(system["env"], nlohmann::json::parse(R"({"VELMOR_CLIENT_ID": "client-aus-der-umgebung"})"));
    EXPECT_EQ(system["paired"], true);
    EXPECT_EQ(system["engine_running"], false);
    EXPECT_EQ(system["os"], "linux");
    // The cast drops the fraction of a second, matching the whole seconds in the file.
    EXPECT_EQ(system["started_at_unix"],
              std::chrono::duration_cast<std::chrono::seconds>(state->started_at.time_since_epoch()).count());
    EXPECT_EQ(system["settings"]["error_reporting"], true);
    EXPECT_FALSE(system.contains("paired_note"));
    // Compared as text, so the indentation of two and the alphabetical key order of the JSON
    // library are part of the expectation. The api_key of d-1 is missing without a replacement,
    // and neither device shows its sharing.
    EXPECT_EQ(archive.entry("devices.json"), nlohmann::json::parse(R"([
        {"connector": "gdt", "id": "d-1", "name": "Labor", "values": {"export_dir": "/srv/export"}},
        {"connector": "unbekannt", "id": "d-2", "name": "Altgerät", "schema": null}])")
                                                 .dump(2));
    EXPECT_EQ(nlohmann::json::parse(archive.entry("queue.json"))["jobs_by_binding"], nlohmann::json({{"t-1", 1}}));
    const auto events = nlohmann::json::parse(archive.entry("events.json"));
    // Binding and setup may have recorded entries of their own, so only the last one, pushed by
    // this test, is checked.
    EXPECT_EQ(events.back()["code"], "test_started");

    // Nothing the credential store or the configuration keeps as a secret is in any entry.
    std::vector<std::string> secrets = {"SECRET", "access-t-1", "refresh-t-1", "VLP1", "SQLite format"};
    // Adds the values the credential store really holds for the configuration key and the token
    // set. The assertion matters: without a stored value the search below would pass without
    // having looked for it.
    for (const auto& user : {proxy_core::config_store::kConfigKeyUser, proxy_core::token_store::kTokenSetUser}) {
        const auto stored = credentials->peek(proxy_core::platform::kCredentialService, user);
        ASSERT_TRUE(stored) << user;
        secrets.push_back(*stored);
    }
    // Goes through the names found in the archive rather than a fixed list, so an entry added
    // later is searched as well.
    for (const std::string& name : archive.names()) {
        const std::string bytes = archive.entry(name);
        for (const std::string& secret : secrets) {
            EXPECT_EQ(bytes.find(secret), std::string::npos) << name << " carries " << secret;
        }
    }
}

TEST_F(DiagnosticsExport, AnUnreadableConfigurationWithoutAccountsIsRecordedInTheBundle) {
    test_support::write_file(config_path(), "VLP1 not a configuration");
    // The expected reason is taken from the loader itself, so the test checks that the bundle
    // passes it on unchanged, whatever its wording.
    auto loaded = proxy_core::config_store::load(*state->config_handle);
    ASSERT_FALSE(loaded);
    const std::string reason = loaded.error().display();

    const fs::path dest = dir / "bundle.zip";
    const proxy_core::bundle::DebugBundleResult result = export_to(dest);
    // The export succeeds despite the broken configuration; the reason ends up in the warnings, in
    // system.json and in devices.json.
    EXPECT_THAT(result.warnings, Contains("Gerätekonfiguration nicht lesbar: " + reason));
    if (!kReaderRuns) GTEST_SKIP() << kNoReader;
    const Archive archive = read_archive(dest);
    const auto system = nlohmann::json::parse(archive.entry("system.json"));
    EXPECT_TRUE(system["paired_note"].get<std::string>().ends_with("Grund: " + reason));
    EXPECT_FALSE(system.contains("settings"));
    EXPECT_EQ(system["bindings"], nlohmann::json::array());
    EXPECT_EQ(system["paired"], false);
    EXPECT_EQ(system["last_exit"], nullptr);
    // In place of the usual array of devices the file holds a single object with the reason.
    EXPECT_EQ(nlohmann::json::parse(archive.entry("devices.json")), nlohmann::json({{"error", reason}}));
}

TEST_F(DiagnosticsExport, FailuresAnswerTheirTextsAndLeaveNoFile) {
    // Must exist before the export runs, so that the error record is captured.
    proxy_core::log::CaptureLogs logs;
    // The parent folder is missing, so the file cannot be created; the export must not create that
    // folder either.
    const fs::path nowhere = dir / "fehlt" / "bundle.zip";
    const std::string cause =
        "Zielpfad nicht beschreibbar (" + test_support::utf8(nowhere) + "): Datei oder Verzeichnis nicht gefunden";
    EXPECT_EQ(fails("export_debug_bundle", {{"dest", test_support::utf8(nowhere)}}),
              "Diagnose-Bundle konnte nicht erstellt werden: " + cause);
    EXPECT_FALSE(fs::exists(dir / "fehlt"));
    bool logged = false;
    for (const auto& e : logs.events()) {
        // The cause is the same as in the answer, but the sentence before it differs: the log says
        // "geschrieben", the answer "erstellt".
        logged |= e.level == proxy_core::log::Level::Error && e.target == "velmor_daveziz_lib::app_core" &&
                  e.message == "Diagnose-Bundle konnte nicht geschrieben werden: " + cause;
    }
    EXPECT_TRUE(logged);

    // Five seconds before 1970. The destination used next is writable, so the refusal can only
    // come from the start time, and no file may be left behind.
    state->started_at = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
    EXPECT_EQ(fails("export_debug_bundle", {{"dest", test_support::utf8(dir / "bundle.zip")}}),
              "Startzeit liegt vor der Unix-Epoche");
    EXPECT_FALSE(fs::exists(dir / "bundle.zip"));
    EXPECT_THAT(fails("export_debug_bundle"), HasSubstr("missing required key dest"));
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
