/*
 * Drives the device commands through the fixture's call helpers against a real configuration file
 * and real exchange folders. A typical test binds accounts, sends a device as JSON and then
 * compares the answer or error text, the stored configuration, the recorded activity codes and the
 * number of engine starts. The rules under test link these: a save can extend a device's sharing,
 * sharing decides which account may use the device as its lab request target, and a change
 * restarts the engine. Accounts must be bound before the save, because the defaults for sharing
 * and target depend on the bindings present at that moment.
 */
#include "command_fixture.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

class Devices : public CommandFixture {
protected:
    // Creates both exchange folders as a side effect, since a device is refused when its
    // configured folders are unusable. Calling it again after a test has removed a folder would
    // bring that folder back.
    nlohmann::json device(const std::string& id, std::vector<std::string> shared_with = {},
                          std::string connector = "gdt") {
        std::filesystem::create_directories(dir / "gdt/export");
        std::filesystem::create_directories(dir / "gdt/import");
        return {
            {"id", id},
            {"name", "Gerät " + id},
            {"connector", connector},
            {"values", test_support::GdtValues(dir / "gdt/export", dir / "gdt/import").device_id("ANALYSER").values()},
            {"shared_with", shared_with}};
    }

    // An account missing from the configuration and an account without a target both give nullopt,
    // so a nullopt here does not show that an entry for the tenant exists.
    std::optional<std::string> target_of(const std::string& tenant) {
        for (const auto& t : config().tenants) {
            if (t.tenant_id == tenant) return t.lab_request_device_id;
        }
        return std::nullopt;
    }
};

TEST_F(Devices, FreshInstallListsNoneAndTheFirstSaveCreatesTheFile) {
    EXPECT_EQ(ok("list_devices"), nlohmann::json::array());
    EXPECT_EQ(ok("save_device", {{"device", device("d1")}}), nullptr);
    const auto file = config();
    ASSERT_EQ(file.devices.size(), 1u);
    EXPECT_TRUE(file.devices[0].shared_with.empty());
    EXPECT_TRUE(file.tenants.empty());
    EXPECT_EQ(ok("list_devices")[0]["id"], "d1");
    EXPECT_EQ(codes(), std::vector<std::string>{"device_saved"});
    EXPECT_EQ(engines().started, 0);  // no binding: the restart starts nothing
}

TEST_F(Devices, RefusedSavesStoreNothing) {
    bind("t1", "c1");
    auto missing = device("d1");
    // Each variant starts from a valid device and breaks one thing, so the refusal can only come
    // from that change.
    missing["values"].erase("gdt_id_geraet");
    auto bad_number = device("d1");
    // 1.5 is a valid JSON number, yet the field refuses it as a type error: a fraction is not
    // accepted.
    bad_number["values"]["timeout_minuten"] = 1.5;
    auto bad_select = device("d1");
    bad_select["values"]["charset"] = "ebcdic";
    auto relative = device("d1");
    relative["values"]["export_dir"] = "relative/dir";
    auto blank_name = device("d1");
    blank_name["name"] = " \t ";
    auto one_folder = device("d1");
    one_folder["values"]["import_dir"] = one_folder["values"]["export_dir"];
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {device("d1", {}, "xyz"), "Unbekannter Davezizor: xyz"},
        {missing, "Konfigurationsfehler: Pflichtfeld fehlt: gdt_id_geraet"},
        {bad_number, "Konfigurationsfehler: Typfehler bei Feld 'timeout_minuten': erwartet: Zahl, erhalten: 1.5"},
        {device("d1", {"c1", "c9"}), "Zur Gerätefreigabe c9 besteht keine Bindung"},
        {blank_name, "Konfigurationsfehler: Pflichtfeld fehlt: name"},
        {one_folder,
         "Gerätekonfiguration ungültig: Konfigurationsfehler: export_dir und import_dir müssen "
         "unterschiedlich sein, sind aber beide " +
             nlohmann::json(test_support::utf8(dir / "gdt/export")).dump() +
             ". In export_dir legt Velmor Daveziz die Auftragsdateien für das Gerät ab, aus import_dir "
             "liest es dessen Ergebnisdateien"},
    };
    // Taken after the binding and before the first refused save. Comparing raw bytes also catches
    // a rewrite that the parsed configuration would not show.
    const auto before = test_support::read_file(config_path());
    for (const auto& [d, text] : cases) EXPECT_EQ(fails("save_device", {{"device", d}}), text) << d.dump();
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // list of permitted character sets stays open.
    EXPECT_EQ(fails("save_device", {{"device", bad_select}})
                  .rfind("Konfigurationsfehler: Unbekannter Enum-Wert für charset: 'ebcdic' (erlaubt: [\"cp437\", ", 0),
              0u);
    EXPECT_EQ(fails("save_device", {{"device", relative}}).rfind("Gerätekonfiguration ungültig: ", 0), 0u);
    EXPECT_NE(fails("save_device", {{"device", 5}}).find("invalid args `device` for command `save_device`"),
              std::string::npos);
    EXPECT_EQ(test_support::read_file(config_path()), before);
    EXPECT_TRUE(codes().empty());
    EXPECT_EQ(engines().started, 0);
}

TEST_F(Devices, ANewDeviceIsSharedWithTheOnlyAccountAndBecomesItsTarget) {
    bind("t1", "c1");
    ASSERT_TRUE(call("save_device", {{"device", device("d1")}}));
    auto file = config();
    // The device was sent with an empty sharing; c1 was added by the save because t1 is the only
    // account.
    EXPECT_EQ(file.devices[0].shared_with, std::vector<std::string>{"c1"});
    EXPECT_EQ(target_of("t1"), "d1");
    EXPECT_EQ(codes(), (std::vector<std::string>{"device_saved", "lab_request_target_set", "engine_started"}));
    // recent lists the oldest entry first, so of the last two, lab_request_target_set and
    // engine_started, the front one is the target change.
    EXPECT_EQ(state->event_log_handle->recent(2).front().tenant_id, "t1");
    EXPECT_EQ(engines().devices_per_start.back(), std::vector<std::string>{"d1"});

    // Saving it again unchanged keeps the target; with an empty sharing the target goes.
    ASSERT_TRUE(call("save_device", {{"device", device("d1", {"c1"})}}));
    EXPECT_EQ(target_of("t1"), "d1");
    // The same JSON as in the first save, with a different result: d1 already exists, so the
    // default sharing is not applied again, the empty list is stored and t1 loses its target.
    ASSERT_TRUE(call("save_device", {{"device", device("d1")}}));
    EXPECT_EQ(target_of("t1"), std::nullopt);
    // Three saves have restarted the engine by now; a restart that did not end its predecessor
    // would leave more than one alive.
    EXPECT_EQ(live_engines(), 1);
}

TEST_F(Devices, SharingWithTwoAccounts) {
    bind("t1", "c1");
    bind("t2", "c1");
    // Two accounts: an unshared new device stays unshared.
    ASSERT_TRUE(call("save_device", {{"device", device("d0")}}));
    EXPECT_TRUE(config().devices[0].shared_with.empty());
    // Both bindings of the company receive the new device as their first target.
    ASSERT_TRUE(call("save_device", {{"device", device("d1", {"c1"})}}));
    EXPECT_EQ(target_of("t1"), "d1");
    EXPECT_EQ(target_of("t2"), "d1");
    // Copied before the delete below, so the count of two covers just the targets set by the
    // saves, one for each tenant of c1.
    const auto recorded = codes();
    EXPECT_EQ(std::count(recorded.begin(), recorded.end(), "lab_request_target_set"), 2);
    // Deleting it clears both targets.
    ASSERT_TRUE(call("delete_device", {{"id", "d1"}}));
    EXPECT_EQ(target_of("t1"), std::nullopt);
    EXPECT_EQ(target_of("t2"), std::nullopt);
    EXPECT_EQ(fails("delete_device", {{"id", "d1"}}), "Gerät nicht gefunden: d1");
    EXPECT_EQ(codes().back(), "engine_started");
}

TEST_F(Devices, TestingAStoredDevice) {
    ASSERT_TRUE(call("save_device", {{"device", device("d1")}}));
    const auto before = test_support::read_file(config_path());
    EXPECT_EQ(ok("test_device", {{"id", "d1"}}), "Konfiguration gültig");
    EXPECT_EQ(fails("test_device", {{"id", "nope"}}), "Gerät nicht gefunden: nope");
    // The stored values still point to this folder, so the test command has to look at the disk
    // and not only at the fields.
    std::filesystem::remove_all(dir / "gdt/import");
    EXPECT_EQ(fails("test_device", {{"id", "d1"}}).rfind("Konfiguration ungültig: ", 0), 0u);
    EXPECT_EQ(test_support::read_file(config_path()), before);
    // A set-up stored by an older build with one folder for requests and results: the test says why
    // it cannot work.
    ASSERT_TRUE(proxy_core::config_store::update(*state->config_handle, [&](proxy_core::records::ConfigFile& f) {
        f.devices.at(0).values["import_dir"] = (dir / "gdt/export").string();
    }));
    // The shared folder exists, so the refusal comes from the two paths being equal. The value had
    // to be written past save_device, which refuses such a device.
    EXPECT_NE(fails("test_device", {{"id", "d1"}}).find("export_dir und import_dir müssen unterschiedlich sein"),
              std::string::npos);
}

TEST_F(Devices, LabRequestTargetRules) {
    bind("t1", "c1");
    bind("t2", "c2");
    bind("t3");  // no cloud information yet
    ASSERT_TRUE(call("save_device", {{"device", device("shared", {"c1"})}}));
    ASSERT_TRUE(call("save_device", {{"device", device("other", {"c2"})}}));
    ASSERT_TRUE(call("save_device", {{"device", device("xyz-dev", {}, "gdt")}}));
    // The first two rows use an existing device and fail on the account; the last two use a usable
    // account and fail on the device. "Gerät Gerät other" is no slip: the text inserts the
    // device's name, which already begins with that word.
    const std::vector<std::tuple<std::string, nlohmann::json, std::string>> refusals = {
        {"nobody", "shared",
         "Für diesen Account liegen noch keine Daten vor. Das Ziel für Laboranfragen lässt sich erst nach einer "
         "erfolgreichen Verbindung festlegen."},
        {"t3", "shared", "Für diesen Account liegt noch keine Auskunft aus der Cloud vor"},
        {"t1", "other", "Gerät Gerät other ist diesem Account nicht freigegeben"},
        {"t1", "missing", "Gerät missing existiert nicht"},
    };
    for (const auto& [tenant, id, text] : refusals) {
        EXPECT_EQ(fails("set_lab_request_target", {{"tenantId", tenant}, {"deviceId", id}}), text) << tenant;
    }
    ASSERT_TRUE(call("set_lab_request_target", {{"tenantId", "t2"}, {"deviceId", "other"}}));
    EXPECT_EQ(target_of("t2"), "other");
    // Clearing needs no device and records one activity for the account asked about.
    ASSERT_TRUE(call("set_lab_request_target", {{"tenantId", "t2"}, {"deviceId", nullptr}}));
    EXPECT_EQ(target_of("t2"), std::nullopt);
    const auto last = state->event_log_handle->recent(2).front();
    EXPECT_EQ(last.code, "lab_request_target_set");
    EXPECT_EQ(last.message, "Ziel für Laboranfragen gespeichert");
    EXPECT_EQ(last.tenant_id, "t2");
}

TEST_F(Devices, TheOnlyAccountWithoutCloudInformationMayTargetAnyGdtDevice) {
    bind("t1");
    ASSERT_TRUE(call("save_device", {{"device", device("d1")}}));
    ASSERT_TRUE(call("set_lab_request_target", {{"tenantId", "t1"}, {"deviceId", "d1"}}));
    EXPECT_EQ(target_of("t1"), "d1");
    // Leaving deviceId out clears the target just as an explicit null does.
    ASSERT_TRUE(call("set_lab_request_target", {{"tenantId", "t1"}}));
    EXPECT_EQ(target_of("t1"), std::nullopt);
}

TEST_F(Devices, ConcurrentChangesAllLandAndLeaveExactlyOneEngine) {
    bind("t1", "c1");
    bind("t2", "c2");
    std::vector<std::shared_future<Outcome>> calls;
    for (int i = 0; i < 4; ++i) {
        // The calls overlap on purpose: each one reads, changes and writes the same configuration
        // and restarts the engine.
        calls.push_back(*start("save_device", {{"device", device("d" + std::to_string(i), {"c1"})}}));
        calls.push_back(*start("set_lab_request_target", {{"tenantId", "t2"}, {"deviceId", nullptr}}));
    }
    for (auto& c : calls) {
        // The time limit turns a deadlock between the commands into a test failure instead of a
        // hang.
        ASSERT_EQ(c.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        EXPECT_TRUE(c.get()) << c.get().error();
    }
    // A lost update, where one save overwrites the result of another, would leave fewer than four
    // devices.
    EXPECT_EQ(config().devices.size(), 4u);
    EXPECT_EQ(live_engines(), 1);
    EXPECT_TRUE(state->engine_slot->running());
    // A starting flag left set would mean that one of the overlapping restarts never finished its
    // handover.
    EXPECT_FALSE(state->engine_starting->load());
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
