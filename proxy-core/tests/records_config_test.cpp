/*
 * Pins down how the configuration records are read from JSON text, written back and turned into
 * generic values. Each test hands literal text, a parsed nlohmann value or a record built in place
 * to the code under test, and several write the result out again to compare the exact text. A
 * whole document applies the rules of its parts, since devices, settings and tenants are records
 * of their own inside it. The tests share no state beyond two small helpers for building input.
 */
#include "proxy_core/records/config.hpp"

#include <gtest/gtest.h>

#include <string>

namespace json = proxy_core::json;
using namespace proxy_core::records;

namespace {
// The shortest settings text the reader accepts: karenz_stunden is the one key without a default.
const char* kSettings48 = R"({"karenz_stunden":48})";

// Splices the settings in as raw text, so the argument must itself be a JSON object. The tenants
// key is left out, which the reader allows.
std::string doc_with_settings(const std::string& settings) { return R"({"devices":[],"settings":)" + settings + "}"; }
}  // namespace

TEST(AppSettingsRecord, MissingKeysTakeTheirDefaultsButKarenzStundenIsRequired) {
    auto s = parse_app_settings(kSettings48);
    ASSERT_TRUE(s) << s.error();
    // The initialiser is positional: karenz_stunden, ergebnis_tage, abruf_sekunden, auto_update,
    // update_channel, error_reporting. Moving a member shifts the values here and wherever else
    // AppSettings is built this way.
    EXPECT_EQ(*s, (AppSettings{48, 30, 30, true, "stable", true}));

    auto missing = parse_app_settings(R"({"ergebnis_tage":10})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, json::ErrorKind::MissingField);
    EXPECT_EQ(missing.error().field, "karenz_stunden");
    auto doc = parse_config_file(doc_with_settings(R"({"ergebnis_tage":10})"));
    ASSERT_FALSE(doc);
    // The error names the bare key even when the settings sit inside a document, with no path in
    // front of it.
    EXPECT_EQ(doc.error().field, "karenz_stunden");
}

TEST(AppSettingsRecord, ValuesAreExactButCarryNoRange) {
    struct Case {
        const char* text;
        bool ok;
    };
    // An absent key and a null one differ: absent takes the default, null is refused. Whole
    // numbers must be written as such, so 30.0 fails although it equals 30, and 1 does not pass
    // for true. The last row is 2^64 - 1, the largest unsigned 64-bit value, and shows that only
    // the type limits the hours.
    const Case cases[] = {
        {R"({"karenz_stunden":48,"ergebnis_tage":null})", false},
        {R"({"karenz_stunden":48,"abruf_sekunden":-1})", false},
        {R"({"karenz_stunden":48,"abruf_sekunden":30.0})", false},
        {R"({"karenz_stunden":48,"abruf_sekunden":"30"})", false},
        {R"({"karenz_stunden":48,"auto_update":null})", false},
        {R"({"karenz_stunden":48,"auto_update":1})", false},
        {R"({"karenz_stunden":48,"update_channel":null})", false},
        {R"({"karenz_stunden":48,"karenz_stunden":48})", false},
        {R"({"karenz_stunden":null})", false},
        {R"({"karenz_stunden":48,"abruf_sekunden":0})", true},
        {R"({"karenz_stunden":0,"ergebnis_tage":0})", true},
        {R"({"karenz_stunden":18446744073709551615})", true},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_app_settings(c.text).has_value(), c.ok) << c.text;
    // An explicit 0 stays 0 and does not fall back to the default of 30. The reader leaves a
    // sensible minimum to whoever uses the value.
    EXPECT_EQ(parse_app_settings(R"({"karenz_stunden":48,"abruf_sekunden":0})")->abruf_sekunden, 0u);
}

TEST(AppSettingsRecord, AnyChannelIsReadAndWrittenBackUnchanged) {
    auto s = parse_app_settings(R"({"update_channel":"nightly-ä","karenz_stunden":1,"extra":true})");
    ASSERT_TRUE(s) << s.error();
    // Output follows the record's own order, not that of the input: update_channel came first but
    // is written fifth. Defaults are spelled out, and the unknown key extra is gone.
    EXPECT_EQ(json::to_text(*s), R"({"karenz_stunden":1,"ergebnis_tage":30,"abruf_sekunden":30,"auto_update":true,)"
                                 R"("update_channel":"nightly-ä","error_reporting":true})");
}

TEST(AppSettingsRecord, AsAGenericValueItsKeysAreAlphabetical) {
    // nlohmann::json keeps object keys in a sorted map, so this road loses the order that writing
    // the record directly keeps. The two texts cannot be compared byte for byte.
    EXPECT_EQ(json::to_text(app_settings_to_value(AppSettings{24, 30, 15, false, "beta", true})),
              R"({"abruf_sekunden":15,"auto_update":false,"ergebnis_tage":30,"error_reporting":true,)"
              R"("karenz_stunden":24,"update_channel":"beta"})");
}

TEST(DeviceConfigRecord, ValuesAreWrittenInKeyOrderAndTheLaterOfTwoKeysWins) {
    // Inside values a repeated key is legal: charset is cp437 first and cp850 later, and the later
    // one stays. Keys come out sorted, in nested objects too, so timeout_minuten moves from first
    // to last and b goes behind a.
    auto d = parse_device_config(
        R"({"id":"d1","name":"EKG","connector":"gdt","values":{"timeout_minuten":30,"charset":"cp437",)"
        R"("export_dir":"/x","charset":"cp850","debug_archive":true,"list":[1,{"b":null,"a":2.5}]}})");
    ASSERT_TRUE(d) << d.error();
    // An absent shared_with reads as an empty list, yet the text written below names it as [].
    EXPECT_TRUE(d->shared_with.empty());
    EXPECT_EQ(d->values.at("charset"), "cp850");
    EXPECT_EQ(json::to_text(*d),
              R"({"id":"d1","name":"EKG","connector":"gdt","values":{"charset":"cp850","debug_archive":true,)"
              R"("export_dir":"/x","list":[1,{"a":2.5,"b":null}],"timeout_minuten":30},"shared_with":[]})");
}

TEST(DeviceConfigRecord, KeysOfTheRecordItselfMayNotRepeat) {
    // The tolerance for repeats holds only inside values: a second id refuses the device even
    // though both copies are equal. The values key must be present and an object, while
    // shared_with may be absent but not null, and its entries must be strings.
    const char* cases[] = {
        R"({"id":"d1","id":"d1","name":"n","connector":"gdt","values":{}})",
        R"({"id":"d1","name":"n","connector":"gdt","values":{},"values":{}})",
        R"({"id":"d1","name":"n","connector":"gdt"})",
        R"({"id":"d1","name":"n","connector":"gdt","values":[]})",
        R"({"id":"d1","name":"n","connector":"gdt","values":null})",
        R"({"id":"d1","name":"n","connector":"gdt","values":{},"shared_with":null})",
        R"({"id":"d1","name":"n","connector":"gdt","values":{},"shared_with":[1]})",
        R"({"id":1,"name":"n","connector":"gdt","values":{}})",
    };
    for (const char* c : cases) EXPECT_FALSE(parse_device_config(c)) << c;
}

TEST(DeviceConfigRecord, ReadsFromAParsedCommandArgumentByTheSameRules) {
    auto d = device_config_from_value(nlohmann::json::parse(
        R"({"id":"d1","name":"n","connector":"gdt","values":{"z":1,"a":"x"},"shared_with":["c-1"],"ui_only":5})"));
    ASSERT_TRUE(d) << d.error();
    EXPECT_EQ(d->shared_with, std::vector<std::string>{"c-1"});
    EXPECT_EQ(d->values.begin()->first, "a");
    auto bad = device_config_from_value(nlohmann::json::parse(R"({"id":"d1","connector":"gdt","values":{}})"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().field, "name");
    // A bare string is valid JSON but no object, so it is refused rather than taken for an id.
    EXPECT_FALSE(device_config_from_value(nlohmann::json("d1")));
}

TEST(TenantRecordRecord, OnlyTheIdIsRequiredAndEveryKeyIsWritten) {
    auto t = parse_tenant_record(R"({"tenant_id":"t-1"})");
    ASSERT_TRUE(t) << t.error();
    TenantRecord expected;
    expected.tenant_id = "t-1";
    EXPECT_EQ(*t, expected);
    // Absent optional fields are written as null instead of being left out. Null must therefore
    // read back as absent, or a written tenant would not survive the next read.
    EXPECT_EQ(json::to_text(*t),
              R"({"tenant_id":"t-1","device_client_id":null,"company_uuid":null,"company_name":null,)"
              R"("device_id":null,"device_name":null,"connected_since":null,"last_seen_at":null,)"
              R"("info_fetched_at":null,"lab_request_device_id":null,"awaiting_reactivation":false})");

    // Every field gets a value other than its default, so one forgotten by the reader or the
    // writer makes the round trip fail.
    TenantRecord full;
    full.tenant_id = "t-2";
    full.device_client_id = "c";
    full.company_uuid = "u";
    full.company_name = "Praxis";
    // The device id is signed, so -7 must survive. The 9223372036854775808 refused below is one
    // more than a signed 64-bit integer can hold.
    full.device_id = -7;
    full.device_name = "PC";
    full.connected_since = 1;
    full.last_seen_at = 2;
    full.info_fetched_at = 3;
    full.lab_request_device_id = "d1";
    full.awaiting_reactivation = true;
    EXPECT_EQ(parse_tenant_record(json::to_text(full)).value(), full);
    // The waiting mark takes no null: a record either waits for a new activation or does not.
    EXPECT_FALSE(parse_tenant_record(R"({"tenant_id":"t","awaiting_reactivation":null})"));
    EXPECT_FALSE(parse_tenant_record(R"({"tenant_id":"t","device_id":1.5})"));
    EXPECT_FALSE(parse_tenant_record(R"({"tenant_id":"t","device_id":9223372036854775808})"));
    EXPECT_FALSE(parse_tenant_record(R"({"tenant_id":null})"));
}

TEST(ConfigFileRecord, TenantsDefaultToEmptyButDevicesAndSettingsAreRequired) {
    auto c = parse_config_file(doc_with_settings(kSettings48));
    ASSERT_TRUE(c) << c.error();
    EXPECT_TRUE(c->tenants.empty());
    EXPECT_EQ(write_config_file(*c),
              R"({"devices":[],"settings":{"karenz_stunden":48,"ergebnis_tage":30,"abruf_sekunden":30,)"
              R"("auto_update":true,"update_channel":"stable","error_reporting":true},"tenants":[]})");

    struct Case {
        std::string text;
        std::string field;
    };
    // In these rows field is filled only when a key is missing; a wrong type or a syntax error
    // leaves it empty. The last row is a complete document followed by a second value, which
    // spoils the whole text.
    const Case refused[] = {
        {R"({"settings":{"karenz_stunden":1}})", "devices"},
        {R"({"devices":[]})", "settings"},
        {R"({"devices":[],"settings":{"karenz_stunden":1},"tenants":null})", ""},
        {R"({"devices":[],"settings":{"karenz_stunden":1},"tenants":[{}]})", "tenant_id"},
        {R"({"devices":[],"settings":{"karenz_stunden":1}} {})", ""},
    };
    for (const Case& r : refused) {
        auto result = parse_config_file(r.text);
        ASSERT_FALSE(result) << r.text;
        EXPECT_EQ(result.error().field, r.field) << r.text;
    }
}

TEST(ConfigFileRecord, UnknownKeysAreDroppedOnTheNextWrite) {
    auto c = parse_config_file(
        R"({"legacy":{"x":1},"devices":[{"id":"d","name":"n","connector":"gdt","values":{},"old":1}],)"
        R"("settings":{"karenz_stunden":1,"theme":"dark"},"tenants":[{"tenant_id":"t","gone":[]}]})");
    ASSERT_TRUE(c) << c.error();
    const std::string text = write_config_file(*c);
    // This is a plain substring search, so it works only while none of these names occurs inside a
    // known key or value of the written text.
    for (const char* gone : {"legacy", "old", "theme", "gone"}) EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    EXPECT_EQ(parse_config_file(text).value(), *c);
}

TEST(ConfigFileRecord, TheStartingConfigurationHasTwentyFourHours) {
    // The 24 hours come from starting_config alone. A document that lacks karenz_stunden is
    // refused and does not get them.
    const ConfigFile c = starting_config();
    EXPECT_TRUE(c.devices.empty());
    EXPECT_TRUE(c.tenants.empty());
    EXPECT_EQ(c.settings, (AppSettings{24, 30, 30, true, "stable", true}));
}

TEST(ConfigFileRecord, ABadByteInADeviceNameDoesNotMakeTheDocumentUnreadable) {
    ConfigFile c = starting_config();
    // The byte E4 is ä in Latin-1, but in UTF-8 it opens a three-byte sequence that the t cannot
    // continue. It comes back as U+FFFD, in UTF-8 EF BF BD, so the name changes but the document
    // still opens.
    c.devices.push_back(DeviceConfig{"d", "Ger\xE4t", "gdt", {}, {}});
    auto back = parse_config_file(write_config_file(c));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->devices[0].name, "Ger\xEF\xBF\xBDt");
}
