// The JSON sections of the diagnostics bundle, each on real files where it reads any.
#include "test_support/platform.hpp"
#include "proxy_core/bundle/sections.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bundle_test_util.hpp"
#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/queue/queue.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace bundle = proxy_core::bundle;
namespace fs = std::filesystem;
using bundle::DebugBundleInput;
using bundle::Warnings;
using proxy_core::event_log::EventEntry;
using proxy_core::event_log::EventLevel;
using proxy_core::records::DeviceConfig;
using proxy_core::records::SchemaField;
using test_support::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Serialises a value and expects no warning on the way. The label "x" would only appear in such a
// warning, so its text does not matter here.
std::string pretty(const nlohmann::json& value) {
    Warnings w;
    std::string out = bundle::to_pretty_json(value, "x", w);
    EXPECT_THAT(w, IsEmpty());
    return out;
}

// A text field with a fixed label; the tests using it vary only the key, which decides whether a
// configured value is kept.
SchemaField field(std::string key) {
    SchemaField f;
    f.key = std::move(key);
    f.label = "L";
    f.kind = proxy_core::records::field_type::Text{};
    return f;
}

// The expected text fixes the order of entries and keys as well as the values. The entry at 100
// stays ahead of the one at -5, so nothing is sorted by time, and the message of 3000 characters
// is not shortened.
TEST(BundleSections, EventsKeepEveryEntryInRecordOrder) {
    DebugBundleInput in;
    Warnings w;
    // No events give an empty array, not null, so a reader can always expect a list.
    EXPECT_EQ(bundle::events_json(in, w), "[]");
    // The first entry has no tenant and must show the key with null; the second carries one.
    in.events = {EventEntry{100, EventLevel::Warn, "engine_started", "Engine gestartet", std::nullopt},
                 EventEntry{-5, EventLevel::Error, "upload_failed", std::string(3000, 'x'), "t-1"}};
    EXPECT_EQ(bundle::events_json(in, w),
              "[\n"
              "  {\n"
              "    \"ts\": 100,\n"
              "    \"level\": \"warn\",\n"
              "    \"code\": \"engine_started\",\n"
              "    \"message\": \"Engine gestartet\",\n"
              "    \"tenant_id\": null\n"
              "  },\n"
              "  {\n"
              "    \"ts\": -5,\n"
              "    \"level\": \"error\",\n"
              "    \"code\": \"upload_failed\",\n"
              "    \"message\": \"" +
                  std::string(3000, 'x') +
                  "\",\n"
                  "    \"tenant_id\": \"t-1\"\n"
                  "  }\n"
                  "]");
    EXPECT_THAT(w, IsEmpty());
}

// nlohmann::json keeps object keys sorted, so the order of the assignments below has no effect on
// the text. Bindings are an array and keep the order in which they were given.
TEST(BundleSections, SystemInfoWithSettingsListsItsKeysInByteOrder) {
    DebugBundleInput in;
    in.app_version = "1.2.3";
    in.os = "linux";
    in.arch = "x86_64";
    in.bindings = {{"t-1", true, std::nullopt}, {"t-2", false, "revoked"}};
    in.env = {{"VELMOR_CLIENT_ID", "client"}};
    in.last_exit = "revoked";
    in.started_at_unix = 1700000000;
    in.paired = true;
    // Only the update channel is changed; the other settings in the expected text are the defaults
    // of the snapshot, and a changed default shows up here.
    bundle::ConfigSnapshot snapshot;
    snapshot.settings.update_channel = "beta";
    in.config = snapshot;
    EXPECT_EQ(pretty(bundle::system_info(in)),
              R"({
  "app_version": "1.2.3",
  "arch": "x86_64",
  "bindings": [
    {
      "connected": true,
      "last_exit": null,
      "tenant_id": "t-1"
    },
    {
      "connected": false,
      "last_exit": "revoked",
      "tenant_id": "t-2"
    }
  ],
  "engine_running": false,
  "env": {
    "VELMOR_CLIENT_ID": "client"
  },
  "last_exit": "revoked",
  "os": "linux",
  "paired": true,
  "settings": {
    "abruf_sekunden": 30,
    "auto_update": true,
    "ergebnis_tage": 30,
    "error_reporting": true,
    "karenz_stunden": 24,
    "update_channel": "beta"
  },
  "started_at_unix": 1700000000
})");
}

TEST(BundleSections, AnUnreadableConfigurationGivesThePairedNoteInPlaceOfSettings) {
    DebugBundleInput in;
    // The configuration is either a snapshot or the text of the error that prevented reading it.
    // That text is used in system.json, in devices.json and in the warning below.
    in.config = std::unexpected(std::string("Ungültiges Dateiformat: kaputt"));
    const nlohmann::json system = bundle::system_info(in);
    // The key is absent altogether, so settings that could not be read are not mistaken for
    // defaults.
    EXPECT_FALSE(system.contains("settings"));
    const std::string note = system.at("paired_note").get<std::string>();
    EXPECT_TRUE(note.starts_with("Wert unzuverlässig — der Gerätespeicher ist nicht lesbar. `TokenStore::load()`"));
    // The reason is appended unchanged at the end, after the fixed explanation.
    EXPECT_TRUE(note.ends_with("bedeuten. Grund: Ungültiges Dateiformat: kaputt")) << note;
    // Nothing was set for these two, and they still appear as an empty object and an empty array
    // instead of null.
    EXPECT_EQ(pretty(system.at("env")), "{}");
    EXPECT_EQ(pretty(system.at("bindings")), "[]");

    Warnings w;
    // The object holds the bare reason, while the warning puts a German prefix in front of it to
    // say which part of the bundle is affected.
    EXPECT_EQ(pretty(bundle::device_snapshot(in, w)), "{\n  \"error\": \"Ungültiges Dateiformat: kaputt\"\n}");
    EXPECT_THAT(w, ElementsAre("Gerätekonfiguration nicht lesbar: Ungültiges Dateiformat: kaputt"));
}

TEST(BundleSections, DevicesKeepOnlyTheValuesTheirSchemaDeclares) {
    // Together with the schema given below, this covers each case: export_dir is declared and set,
    // so it is kept with its nested value; gdt_id_edv and api_key are set but not declared, so
    // they are dropped. The sharing list is not part of the output at all.
    DeviceConfig declared{.id = "d-1",
                          .name = "Labor",
                          .connector = "gdt",
                          .values = {{"export_dir", nlohmann::json::parse(R"({"nested": [1, "x"]})")},
                                     {"gdt_id_edv", "VELMORAT"},
                                     {"api_key", "SECRET"}},
                          .shared_with = {"company-uuid"}};
    // A device for which no schema is found. Without one it cannot be known which values may be
    // shown, so none are, not even the port.
    DeviceConfig unknown{
        .id = "d-2", .name = "Altgerät", .connector = "hl7", .values = {{"port", 7}}, .shared_with = {}};
    DebugBundleInput in;
    bundle::ConfigSnapshot snapshot;
    // gdt_id_geraet is declared but has no value on the device; it is left out of the output
    // rather than written as null.
    snapshot.devices = {{declared, bundle::Schema{field("export_dir"), field("gdt_id_geraet")}},
                        {unknown, std::nullopt}};
    in.config = snapshot;

    Warnings w;
    EXPECT_EQ(pretty(bundle::device_snapshot(in, w)),
              R"([
  {
    "connector": "gdt",
    "id": "d-1",
    "name": "Labor",
    "values": {
      "export_dir": {
        "nested": [
          1,
          "x"
        ]
      }
    }
  },
  {
    "connector": "hl7",
    "id": "d-2",
    "name": "Altgerät",
    "schema": null
  }
])");
    // The device with a schema causes no warning, although two of its values were dropped. Only
    // the missing schema is reported, with name, id and connector so that the device can be found.
    EXPECT_THAT(w, ElementsAre("Gerät \"Altgerät\" (d-2): kein Schema für Davezizor \"hl7\" gefunden, "
                               "Konfigurationswerte fehlen in devices.json."));

    // A readable configuration without devices is an empty array, which differs from the error
    // object of an unreadable one.
    in.config = bundle::ConfigSnapshot{};
    EXPECT_EQ(pretty(bundle::device_snapshot(in, w)), "[]");
}

TEST(BundleSections, ATextThatIsNotUtf8GivesTheSerialisationWarningAndTheErrorObject) {
    DebugBundleInput in;
    // The byte 0xff occurs nowhere in valid UTF-8, and nlohmann::json refuses to serialise such a
    // string by default. The bundle must still get a section that parses.
    in.app_version = "1.0\xff";
    Warnings w;
    const std::string text = bundle::to_pretty_json(bundle::system_info(in), bundle::kSystemLabel, w);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("Systemangaben nicht serialisierbar: ")) << w[0];
    // The warning is the prefix plus the reason. Cutting off the prefix gives the reason that the
    // error object must contain word for word.
    const std::string reason = w[0].substr(std::string("Systemangaben nicht serialisierbar: ").size());
    EXPECT_EQ(nlohmann::json::parse(text), bundle::error_object(reason));

    // 0xc3 opens a two-byte character that the end of the text cuts off. One such message replaces
    // the whole events section with an error object, not just its own entry.
    in.events = {EventEntry{1, EventLevel::Info, "c", "Meldung \xc3", std::nullopt}};
    Warnings events_w;
    EXPECT_TRUE(nlohmann::json::parse(bundle::events_json(in, events_w)).contains("error"));
    ASSERT_EQ(events_w.size(), 1u);
    EXPECT_TRUE(events_w[0].starts_with("Ereignisprotokoll nicht serialisierbar: "));
}

// Gives each test its own directory with a database path in it. The file does not exist until a
// test creates it. The directory is declared first because the path is built from it.
class BundleQueueSection : public testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "queue.sqlite";
};

TEST_F(BundleQueueSection, AMissingDatabaseIsAnErrorObjectAndIsNotCreated) {
    Warnings w;
    const nlohmann::json section = bundle::queue_counters_json(path, w);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_TRUE(w[0].starts_with("Warteschlange nicht lesbar: SQLite-Fehler: ")) << w[0];
    // The section repeats the reason from the warning without its prefix, so both tell the same
    // story.
    EXPECT_EQ(section, bundle::error_object(w[0].substr(std::string("Warteschlange nicht lesbar: ").size())));
    // SQLite creates a missing file on a plain open. Doing so here would leave an empty database
    // behind in a data directory that is only being examined.
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(BundleQueueSection, CountersOfAnEmptyAndAFilledDatabase) {
    // Opening the queue creates the database with its tables. It stays open during the reads
    // below, so the counters are taken next to a live connection, as in a running program.
    auto q = proxy_core::queue::Queue::open(path);
    ASSERT_TRUE(q) << q.error().display();
    Warnings w;
    // Without jobs there is no oldest or newest time, so both are null rather than 0, which would
    // be a valid time. The groupings are empty objects.
    EXPECT_EQ(pretty(bundle::queue_counters_json(path, w)),
              R"({
  "job_status_queue_pending": 0,
  "jobs_by_binding": {},
  "jobs_by_status": {},
  "newest_job_created_at": null,
  "oldest_job_created_at": null,
  "results_pending_upload": 0
})");
    // The later creation time, 200, is inserted first. Oldest and newest must therefore come from
    // the times and not from the order of insertion.
    ASSERT_TRUE(q->insert_job(proxy_core::util::Uuid::new_v4(), "d", "{}", 200, "t-2"));
    ASSERT_TRUE(q->insert_job(proxy_core::util::Uuid::new_v4(), "d", "{}", 100, "t-1"));
    const nlohmann::json filled = bundle::queue_counters_json(path, w);
    EXPECT_EQ(filled.at("jobs_by_binding"), nlohmann::json::parse(R"({"t-1": 1, "t-2": 1})"));
    // Both jobs are counted under the status that a new job receives on insertion.
    EXPECT_EQ(filled.at("jobs_by_status"), nlohmann::json::parse(R"({"received": 2})"));
    EXPECT_EQ(filled.at("oldest_job_created_at"), 100);
    EXPECT_EQ(filled.at("newest_job_created_at"), 200);
    EXPECT_THAT(w, IsEmpty());
}

// The spool directory is named but not created, since one of the tests needs it to be missing; the
// others create it when they write their files.
class BundleSpoolSection : public testing::Test {
protected:
    TempDir dir;
    fs::path spool = dir / "spool";
};

TEST_F(BundleSpoolSection, FilesAreListedByRelativePathInByteOrderWithoutLinksOrContents) {
    test_support::write_file(spool / "b" / "x.pdf", "12345");
    test_support::write_file(spool / "a" / "y.pdf", "1");
    // 21 characters but 22 bytes, as "ß" takes two in UTF-8; the size expected below is in bytes.
    // The name is chosen for the order: "a.txt" comes before "a/y.pdf" because "." is a smaller
    // byte than "/", whereas comparing path by path element would put the directory "a" first.
    test_support::write_file(spool / "a.txt", "Inhalt bleibt draußen");
    test_support::write_file(dir / "outside" / "secret.pdf", "s");
    // Links are left out of the listing; where the system makes none, the listing is the same.
    if (test_support::symlinks_supported()) {
        // Following this link would list a file outside the spool directory, so neither the link
        // nor its target may appear.
        test_support::create_directory_symlink(dir / "outside", spool / "linked_dir");
        test_support::create_symlink(dir / "outside" / "secret.pdf", spool / "linked.pdf");
    }
    // Two files get fixed times for an exact comparison. y.pdf keeps the time of writing, so only
    // its path and name are checked.
    bundle_test::set_mtime(spool / "a.txt", bundle_test::unix_time(1600000000));
    bundle_test::set_mtime(spool / "b" / "x.pdf", bundle_test::unix_time(1700000000));

    Warnings w;
    const std::string text = bundle::spool_json(spool, w);
    EXPECT_THAT(w, IsEmpty());
    // ordered_json keeps the keys as they stand in the text, so the dumps below also check the key
    // order.
    const auto listed = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(listed.size(), 3u) << text;
    EXPECT_EQ(listed[0].dump(), R"({"relative_path":"a.txt","name":"a.txt","size_bytes":22,"mtime_unix":1600000000})");
    // Relative paths are written with the platform's separator (a backslash on Windows).
    const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
    EXPECT_EQ(listed[1].at("relative_path"), "a" + sep + "y.pdf");
    EXPECT_EQ(listed[1].at("name"), "y.pdf");
    nlohmann::ordered_json third = listed[2];
    EXPECT_EQ(third.at("relative_path"), "b" + sep + "x.pdf");
    // The separator has been checked above; with it replaced, the rest of the entry can be
    // compared as one text on every platform.
    third["relative_path"] = "b/x.pdf";
    EXPECT_EQ(third.dump(), R"({"relative_path":"b/x.pdf","name":"x.pdf","size_bytes":5,"mtime_unix":1700000000})");
    EXPECT_EQ(text.find("Inhalt"), std::string::npos);
    EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(BundleSpoolSection, ATimeBefore1970IsNegativeWholeSecondsTowardZero) {
    if (test_support::running_under_wine()) {
        GTEST_SKIP() << "Wine keeps no last-write time before 1970 (SetFileTime succeeds, the file keeps its time)";
    }
    test_support::write_file(spool / "alt.txt", "x");
    // One day and one second before the epoch. The sign has to survive the conversion from the
    // file clock to Unix seconds.
    bundle_test::set_mtime(spool / "alt.txt", bundle_test::unix_time(-86401));
    Warnings w;
    const auto listed = nlohmann::ordered_json::parse(bundle::spool_json(spool, w));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("mtime_unix"), -86401);
}

TEST_F(BundleSpoolSection, AMissingDirectoryIsNotedAndAnEmptyOneIsNot) {
    Warnings w;
    // The directory has not been created yet. The section is an empty list in both cases, so only
    // the warning tells a missing directory from an empty one.
    EXPECT_EQ(bundle::spool_json(spool, w), "[]");
    EXPECT_THAT(w, ElementsAre("Spool-Verzeichnis nicht gefunden: " + spool.string()));

    fs::create_directory(spool);
    Warnings empty_w;
    EXPECT_EQ(bundle::spool_json(spool, empty_w), "[]");
    EXPECT_THAT(empty_w, IsEmpty());
}

TEST(BundleConfig, TheStoreIsReadIntoDevicesWithTheirSchemaOrItsErrorText) {
    TempDir dir;
    auto keyring = std::make_shared<proxy_core::platform::MemoryCredentialStore>();
    auto store = proxy_core::config_store::ConfigStore::with_keyring(dir / "config.bin", keyring);
    auto config = proxy_core::records::starting_config();
    config.devices = {DeviceConfig{.id = "d-1", .name = "A", .connector = "gdt", .values = {}, .shared_with = {}},
                      DeviceConfig{.id = "d-2", .name = "B", .connector = "hl7", .values = {}, .shared_with = {}}};
    // Differs from the 30 that default settings show, so a matching value below must have come
    // from the stored file.
    config.settings.abruf_sekunden = 90;
    ASSERT_TRUE(proxy_core::config_store::write_file(*store, config));

    // Knows a single connector kind. For others it returns nothing, which must reach the device as
    // a missing schema and not fail the whole read.
    const bundle::SchemaLookup lookup = [](std::string_view kind) -> std::optional<bundle::Schema> {
        if (kind == "gdt") return bundle::Schema{field("export_dir")};
        return std::nullopt;
    };
    auto read = bundle::gather_config(*store, lookup);
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->devices.size(), 2u);
    // Devices keep their stored order, each next to the schema found for its own connector.
    EXPECT_EQ(read->devices[0].device.id, "d-1");
    EXPECT_EQ(read->devices[0].schema, bundle::Schema{field("export_dir")});
    EXPECT_EQ(read->devices[1].schema, std::nullopt);
    EXPECT_EQ(read->settings.abruf_sekunden, 90u);

    // The file is overwritten beneath the same store object, so the second read has to go to the
    // file again and not return what was read before.
    test_support::write_file(dir / "config.bin", "kein Konfigurationsformat");
    auto broken = bundle::gather_config(*store, lookup);
    ASSERT_FALSE(broken);
    // The error is a plain text, ready to be placed in the bundle input in place of a snapshot.
    // Only its beginning is fixed here; the detail after the colon is left open.
    EXPECT_TRUE(broken.error().starts_with("Ungültiges Dateiformat: ")) << broken.error();
}

}  // namespace
