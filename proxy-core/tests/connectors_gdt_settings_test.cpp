/*
 * Checks the GDT connector's settings on their way from raw JSON values to a usable device,
 * comparing the German error texts word for word, so a changed wording or check order shows up
 * here. The parser is run first on plain values with made-up folders. The fixture then passes
 * whole device records through validate_config, which needs real folders, and puts request names
 * through the separate name check as well. The last tests hold the form's schema against the
 * parser and check the choice of a device for lab requests on plain records. The tests share
 * helpers but no state: each fixture test builds its own temporary folder.
 */
#include "proxy_core/connectors/gdt/gdt_davezizor.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/records/schema.hpp"
#include "proxy_core/util/path_text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/async_runtime.hpp"
#include "util/quoted.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"
#include "test_support/temp_dir.hpp"

namespace {

using namespace proxy_core;
using connectors::gdt::GdtSettings;
using connectors::gdt::SettingValues;
using ::gdt::encoding::GdtCharset;
using nlohmann::json;

// A set of values that parses, from which the tests take away or replace one key at a time.
// Nothing here creates the two folders, so parsing must succeed without them; tests that validate
// use the fixture's real folders instead.
SettingValues complete_values() { return test_support::GdtValues("/tmp/export", "/tmp/import"); }

// Works on its own copy, so a shared base stays complete and calls can be nested to break two keys
// at once. Leaving the value out removes the key, which is a different case from json(nullptr):
// that one keeps the key and stores a null.
SettingValues with(SettingValues values, const std::string& key, std::optional<json> value) {
    // Asks whether a value was passed, not what it holds: json(false) and json(nullptr) count as
    // passed and are stored.
    if (value) {
        values[key] = *value;
    } else {
        values.erase(key);
    }
    return values;
}

using async_test::run;

// Fixes what a device gets when only the required keys matter: code page 437, EXPORT.GDT and an
// archive that is switched on. Changing one of these defaults changes the files of each device
// that relies on it.
TEST(GdtSettingsParse, DefaultsForTheOptionalKeys) {
    auto s = connectors::gdt::parse_settings(complete_values());
    // Has to be an ASSERT: the lines below dereference the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->export_dir, std::filesystem::path("/tmp/export"));
    EXPECT_EQ(s->import_dir, std::filesystem::path("/tmp/import"));
    EXPECT_EQ(s->gdt_id_geraet, "GERAET01");
    EXPECT_EQ(s->gdt_id_edv, "VELMORAT");
    EXPECT_EQ(s->charset, GdtCharset::Cp437);
    EXPECT_EQ(s->dateiname, "EXPORT.GDT");
    EXPECT_TRUE(s->debug_archive);
}

// One set of values that must not parse, with the exact text expected; the name only marks the row
// in a failure message.
struct ParseFailure {
    const char* name;
    SettingValues values;
    const char* error;
};

// The parser reports one fault, the first it meets, and the rows with two faults pin which:
// export_dir and gdt_id_geraet both missing gives the text for export_dir, and a bad charset with
// gdt_id_edv missing gives the text for the identifier. A required key of the wrong type (number,
// null, bool) reads as missing. A charset is matched exactly, so "UTF8" is refused where "utf8" is
// accepted.
TEST(GdtSettingsParse, FailureTextsInCheckOrder) {
    const SettingValues base = complete_values();
    const std::vector<ParseFailure> cases = {
        {"export_dir missing", with(base, "export_dir", std::nullopt), "export_dir fehlt"},
        {"export_dir a number", with(base, "export_dir", json(5)), "export_dir fehlt"},
        {"export_dir and gdt_id_geraet missing",
         with(with(base, "export_dir", std::nullopt), "gdt_id_geraet", std::nullopt), "export_dir fehlt"},
        {"import_dir null", with(base, "import_dir", json(nullptr)), "import_dir fehlt"},
        {"gdt_id_geraet missing", with(base, "gdt_id_geraet", std::nullopt), "gdt_id_geraet fehlt"},
        {"gdt_id_edv missing (the form default is not applied)", with(base, "gdt_id_edv", std::nullopt),
         "gdt_id_edv fehlt"},
        {"gdt_id_edv a bool", with(base, "gdt_id_edv", json(true)), "gdt_id_edv fehlt"},
        {"charset in other case", with(base, "charset", json("UTF8")), "Unbekannter Charset: UTF8"},
        {"charset of another name", with(base, "charset", json("latin1")), "Unbekannter Charset: latin1"},
        {"ids are checked before the charset", with(with(base, "charset", json("x")), "gdt_id_edv", std::nullopt),
         "gdt_id_edv fehlt"},
    };
    // A row that parses by mistake ends the test, since there is no error to read then; a wrong
    // text only marks its row and the loop goes on.
    for (const auto& c : cases) {
        auto s = connectors::gdt::parse_settings(c.values);
        ASSERT_FALSE(s) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
    }
}

// An optional key of the wrong type falls back to its default instead of failing, so debug_archive
// given as the text "false" leaves the archive on. This holds for the type only: a charset that is
// text but unknown is an error. An empty dateiname passes here and is refused later, by
// validate_config.
TEST(GdtSettingsParse, OptionalValues) {
    const SettingValues base = complete_values();
    // Each row states all three optional settings, not just the one it changes, so a key that
    // disturbs another is noticed.
    struct Case {
        const char* name;
        SettingValues values;
        GdtCharset charset;
        std::string dateiname;
        bool debug_archive;
    };
    const std::vector<Case> cases = {
        {"charset a number", with(base, "charset", json(1)), GdtCharset::Cp437, "EXPORT.GDT", true},
        {"cp437", with(base, "charset", json("cp437")), GdtCharset::Cp437, "EXPORT.GDT", true},
        {"iso8859-1", with(base, "charset", json("iso8859-1")), GdtCharset::Iso8859_1, "EXPORT.GDT", true},
        {"iso8859-15", with(base, "charset", json("iso8859-15")), GdtCharset::Iso8859_15, "EXPORT.GDT", true},
        {"windows-1252", with(base, "charset", json("windows-1252")), GdtCharset::Windows1252, "EXPORT.GDT", true},
        {"utf8", with(base, "charset", json("utf8")), GdtCharset::Utf8, "EXPORT.GDT", true},
        {"dateiname taken unchanged", with(base, "dateiname", json("auftrag.gdt")), GdtCharset::Cp437, "auftrag.gdt",
         true},
        {"empty dateiname taken unchanged", with(base, "dateiname", json("")), GdtCharset::Cp437, "", true},
        {"dateiname a number", with(base, "dateiname", json(7)), GdtCharset::Cp437, "EXPORT.GDT", true},
        {"debug_archive false", with(base, "debug_archive", json(false)), GdtCharset::Cp437, "EXPORT.GDT", false},
        {"debug_archive as text", with(base, "debug_archive", json("false")), GdtCharset::Cp437, "EXPORT.GDT", true},
    };
    for (const auto& c : cases) {
        auto s = connectors::gdt::parse_settings(c.values);
        ASSERT_TRUE(s) << c.name << ": " << s.error();
        EXPECT_EQ(s->charset, c.charset) << c.name;
        EXPECT_EQ(s->dateiname, c.dateiname) << c.name;
        EXPECT_EQ(s->debug_archive, c.debug_archive) << c.name;
    }
}

// Gives each test an export and an import folder that exist, because validation looks at the file
// system and would otherwise stop at a missing folder before reaching the fault under test.
class GdtValidate : public ::testing::Test {
protected:
    // The paths come from dir, which is declared last in the class but is still initialised before
    // this body runs.
    GdtValidate() {
        std::filesystem::create_directories(export_dir());
        std::filesystem::create_directories(import_dir());
    }
    std::filesystem::path export_dir() const { return dir / "export"; }
    std::filesystem::path import_dir() const { return dir / "import"; }

    // A device that validates, with single values replaced. An override can add or replace a key
    // but not remove one, so a test that needs an unreadable key gives it a wrong type, such as a
    // number for gdt_id_geraet.
    records::DeviceConfig device(SettingValues overrides = {}) const {
        records::DeviceConfig d;
        d.id = "dev-1";
        d.name = "EKG";
        d.connector = "gdt";
        d.values = test_support::GdtValues(export_dir(), import_dir());
        for (auto& [k, v] : overrides) d.values[k] = v;
        return d;
    }

    // A request name as the settings and a cloud file name both meet it: each case accepted, or
    // refused with its text by the name check and by the settings' validation alike.
    struct NameCase {
        std::string name;
        std::string error;  // empty: accepted
    };
    // Since the rest of the device is valid, the name is the only possible fault. The name check
    // returns the bare text and validate_config the same text wrapped as a config error, so the
    // two are compared differently. A failed ASSERT leaves only this helper, not the calling test;
    // both callers therefore call it last.
    void expect_request_names(const std::vector<NameCase>& cases) {
        connectors::gdt::GdtDavezizor connector("");
        for (const auto& c : cases) {
            auto checked = connectors::gdt::check_request_name(c.name);
            auto validated = run(connector.validate_config(device({{"dateiname", c.name}})));
            // An accepted name ends its round here, as neither result has an error to read below.
            if (c.error.empty()) {
                EXPECT_TRUE(checked) << c.name << ": " << checked.error();
                EXPECT_TRUE(validated) << c.name << ": " << validated.error().display();
                continue;
            }
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), c.error) << c.name;
            ASSERT_FALSE(validated) << c.name;
            EXPECT_EQ(validated.error(), connectors::DavezizorError::config(c.error)) << c.name;
        }
    }

    test_support::TempDir dir;
};

// Both folders must be empty again after a successful check: a file left behind would lie where
// the device looks for requests, or where its results are read.
TEST_F(GdtValidate, AcceptsAGoodDeviceAndLeavesNoProbe) {
    connectors::gdt::GdtDavezizor connector("");
    auto ok = run(connector.validate_config(device()));
    EXPECT_TRUE(ok) << ok.error().display();
    EXPECT_TRUE(std::filesystem::is_empty(export_dir()));
    EXPECT_TRUE(std::filesystem::is_empty(import_dir()));
}

// Each row starts from a valid device, so the text belongs to what the row overrides. The row with
// both folders missing pins the order: only export_dir is reported. A text from the parser comes
// through unchanged as a config error.
TEST_F(GdtValidate, RefusalsAreConfigErrorsWithTheirTexts) {
    // A path in a message is shown in its quoted form (on Windows with its backslashes escaped).
    const auto quoted = [](const std::filesystem::path& p) { return proxy_core::fsutil::quoted_path(p); };
    // For paths the message repeats as they were entered. The folder written as "ordner/../" is
    // recognised as the export folder, yet the message shows that spelling and not the tidied
    // path.
    const auto quoted_text = [](const std::string& text) {
        return proxy_core::fsutil::quoted_path(proxy_core::util::path_from_utf8(text));
    };
    const std::string missing = test_support::utf8(dir / "nirgends");
    // Lies beside the two folders, not in them, so that the import folder can be checked for
    // leftovers at the end.
    const std::filesystem::path a_file = dir / "eine-datei";
    test_support::write_file(a_file, "x");
    // Needed by several rows: a request name equal to an existing folder is refused as a
    // directory, and the "ordner/.." spelling needs a real folder to pass through.
    std::filesystem::create_directories(export_dir() / "ordner");
    // Here the expected text is a std::string, because many of the texts contain the temporary
    // folder's path, known only at run time.
    struct Case {
        const char* name;
        SettingValues overrides;
        std::string error;
    };
    // Strings with a NUL are built with their length, or they would end at it: "A.GDT" plus the
    // NUL makes 6. The identifiers count 7 and 9 characters around the required 8. The row
    // ".\ordner" expects the same path as "ordner", so a backslash separates folders and a leading
    // dot is dropped on Linux too. Texts of the traversal guard show the name as entered, without
    // the quoting and escaping the other texts use.
    const std::vector<Case> cases = {
        {"settings do not parse", {{"gdt_id_geraet", json(1)}}, "gdt_id_geraet fehlt"},
        {"seven characters", {{"gdt_id_geraet", "GERAET1"}}, "gdt_id_geraet muss genau 8 Zeichen haben, hat aber 7"},
        {"nine characters", {{"gdt_id_edv", "VELMORAT9"}}, "gdt_id_edv muss genau 8 Zeichen haben, hat aber 9"},
        {"same identifiers",
         {{"gdt_id_edv", "GERAET01"}},
         "gdt_id_geraet und gdt_id_edv müssen unterschiedlich sein, sind aber beide 'GERAET01'. gdt_id_geraet ist "
         "die Kennung der Gerätesoftware (Empfänger), gdt_id_edv die von Velmor Daveziz (Sender)"},
        {"one folder for requests and results",
         {{"import_dir", test_support::utf8(export_dir())}},
         "export_dir und import_dir müssen unterschiedlich sein, sind aber beide " + quoted(export_dir()) +
             ". In export_dir legt Velmor Daveziz die Auftragsdateien für das Gerät ab, aus import_dir liest es "
             "dessen Ergebnisdateien"},
        {"one folder, written differently",
         {{"import_dir", test_support::utf8(export_dir() / "ordner" / "..") + "/"}},
         "export_dir und import_dir müssen unterschiedlich sein, sind aber beide " +
             quoted_text(test_support::utf8(export_dir() / "ordner" / "..") + "/") +
             ". In export_dir legt Velmor Daveziz die "
             "Auftragsdateien für das Gerät ab, aus import_dir liest es dessen Ergebnisdateien"},
        {"export_dir missing, import_dir not examined",
         {{"export_dir", missing}, {"import_dir", missing}},
         "export_dir: Verzeichnis existiert nicht: " + quoted_text(missing)},
        {"import_dir is a file",
         {{"import_dir", test_support::utf8(a_file)}},
         "import_dir: Verzeichnis nicht schreibbar: Kein Verzeichnis"},
        // The part before the NUL exists; the path itself cannot.
        {"NUL byte in import_dir",
         {{"import_dir", test_support::utf8(import_dir()) + std::string("\0x", 2)}},
         "import_dir: Verzeichnis existiert nicht: " +
             quoted_text(test_support::utf8(import_dir()) + std::string("\0x", 2))},
        {"NUL byte in the request name",
         {{"dateiname", std::string("A.GDT\0", 6)}},
         "Ungültiger Dateiname der Auftragsdatei: \"A.GDT\\0\""},
        {"empty request name", {{"dateiname", ""}}, "Ungültiger Dateiname der Auftragsdatei: \"\""},
        {"request name with trailing separator",
         {{"dateiname", "ordner/"}},
         "Ungültiger Dateiname der Auftragsdatei: \"ordner/\""},
        {"request name names a directory",
         {{"dateiname", "ordner"}},
         "Auftragsdatei ist ein Verzeichnis: " + quoted(export_dir() / "ordner")},
        {"request name names a directory, Windows separator",
         {{"dateiname", ".\\ordner"}},
         "Auftragsdatei ist ein Verzeichnis: " + quoted(export_dir() / "ordner")},
        // A relative folder would depend on the program's working directory.
        {"export_dir relative", {{"export_dir", "export"}}, R"(export_dir: Pfad muss absolut sein: "export")"},
        {"import_dir relative", {{"import_dir", "./import"}}, R"(import_dir: Pfad muss absolut sein: "./import")"},
        // The request name is guarded like a name from the cloud.
        {"request name leaves the folder",
         {{"dateiname", "../A.GDT"}},
         "Ungültiger Dateiname (Traversal-Schutz): ../A.GDT"},
        {"request name leaves the folder, Windows",
         {{"dateiname", "ordner\\..\\..\\A.GDT"}},
         "Ungültiger Dateiname (Traversal-Schutz): ordner\\..\\..\\A.GDT"},
        {"absolute request name", {{"dateiname", "/tmp/A.GDT"}}, "Ungültiger Dateiname (Traversal-Schutz): /tmp/A.GDT"},
        {"request name with a drive",
         {{"dateiname", "C:\\GDT\\A.GDT"}},
         "Ungültiger Dateiname (Traversal-Schutz): C:\\GDT\\A.GDT"},
        {"request name on a share",
         {{"dateiname", "\\\\server\\A.GDT"}},
         "Ungültiger Dateiname (Traversal-Schutz): \\\\server\\A.GDT"},
    };
    connectors::gdt::GdtDavezizor connector("");
    for (const auto& c : cases) {
        auto ok = run(connector.validate_config(device(c.overrides)));
        ASSERT_FALSE(ok) << c.name;
        EXPECT_EQ(ok.error(), connectors::DavezizorError::config(c.error)) << c.name << ": " << ok.error().display();
    }
    // A fresh iterator equals the end iterator only when the folder is empty, so none of the
    // refusals left a file behind. The export folder cannot be tested this way, as it holds
    // "ordner".
    EXPECT_EQ(std::filesystem::directory_iterator(import_dir()), std::filesystem::directory_iterator());
}

// Names Windows keeps for devices, or stores without their last dot or space, are refused on every
// platform: the same settings and cloud files must name the same file on the practice's Windows.
TEST_F(GdtValidate, NamesWindowsReservesAreRefused) {
    const std::string device_name = "Ungültiger Dateiname der Auftragsdatei (unter Windows ein Gerätename): ";
    const std::string trailing = "Ungültiger Dateiname der Auftragsdatei (endet auf Punkt oder Leerzeichen): ";
    // The device name is looked for in each part of the path, in either letter case, up to the
    // first dot and without spaces before it: "Con.tar.gdt" counts as "Con", "PRN .gdt" as "PRN",
    // and "aux\A.GDT" fails for its folder. The whole stem must match, so COM10 and NULL are
    // ordinary names. The rule on a final dot or space covers folders too ("ordner./A.GDT"), but
    // not the part "." in ".\A.GDT".
    const std::vector<NameCase> cases = {
        {"NUL", device_name + "\"NUL\""},
        {"nul", device_name + "\"nul\""},
        {"AUX.GDT", device_name + "\"AUX.GDT\""},
        {"Con.tar.gdt", device_name + "\"Con.tar.gdt\""},
        {"PRN .gdt", device_name + "\"PRN .gdt\""},
        {"COM1.GDT", device_name + "\"COM1.GDT\""},
        {"com9", device_name + "\"com9\""},
        {"LPT1.gdt", device_name + "\"LPT1.gdt\""},
        {"LPT\u00B9.gdt", device_name + "\"LPT\u00B9.gdt\""},
        {"CONOUT$", device_name + "\"CONOUT$\""},
        {"ordner/NUL.GDT", device_name + "\"ordner/NUL.GDT\""},
        {"aux\\A.GDT", device_name + "\"aux\\\\A.GDT\""},
        {"A.GDT.", trailing + "\"A.GDT.\""},
        {"A.GDT ", trailing + "\"A.GDT \""},
        {"ordner./A.GDT", trailing + "\"ordner./A.GDT\""},
        {"CONFIG.GDT", ""},
        {"COM10.GDT", ""},
        {"NULL.GDT", ""},
        {"auxiliar.gdt", ""},
        {"LPT.GDT", ""},
        {".\\A.GDT", ""},
    };
    expect_request_names(cases);
}

// Characters a Windows name cannot hold, and control characters, are refused on every platform; a
// subfolder's separator is not one of them, and characters that merely look alike are names.
TEST_F(GdtValidate, CharactersWindowsForbidsAreRefused) {
    // Left open on purpose: each row adds the offending character and the closing bracket before
    // the quoted name.
    const std::string forbidden = "Ungültiger Dateiname der Auftragsdatei (unter Windows nicht erlaubtes Zeichen ";
    const std::string control = "Ungültiger Dateiname der Auftragsdatei (enthält ein Steuerzeichen): ";
    std::vector<NameCase> cases = {
        {"Befund 12:30.gdt", forbidden + ":): \"Befund 12:30.gdt\""},
        {"A?.GDT", forbidden + "?): \"A?.GDT\""},
        {"A*.GDT", forbidden + "*): \"A*.GDT\""},
        {"<A>.GDT", forbidden + "<): \"<A>.GDT\""},
        {"A>.GDT", forbidden + ">): \"A>.GDT\""},
        {"A|B.GDT", forbidden + "|): \"A|B.GDT\""},
        {"\"A\".GDT", forbidden + "\"): \"\\\"A\\\".GDT\""},
        {"ordner/A?.GDT", forbidden + "?): \"ordner/A?.GDT\""},
        {"ord:ner\\A.GDT", forbidden + ":): \"ord:ner\\\\A.GDT\""},
        {"A\x7f.GDT", control + "\"A\\u{7f}.GDT\""},
        // Look-alikes: full-width forms, the modifier colon, the ratio sign, a one-dot leader.
        {"Befund 12\uA78930.gdt", ""},
        {"Befund 12\u223630.gdt", ""},
        {"A\uFF1F.GDT", ""},
        {"A\uFF0A.GDT", ""},
        {"\uFF1CA\uFF1E.GDT", ""},
        {"A\uFF5CB.GDT", ""},
        {"\uFF02A\uFF02.GDT", ""},
        {"A\u2024GDT", ""},
        {"A\u00A0B.GDT", ""},
        {"A\u0080B.GDT", ""},
        {"ordner/A.GDT", ""},
        {"ordner\\A.GDT", ""},
    };
    // Adds the 31 control characters from 0x01 to 0x1F. Zero is left out because a NUL gets a
    // different text, tested with the other refusals.
    for (char c = 1; c < 0x20; ++c) {
        // Must start from a std::string: adding a char to a bare literal would move the pointer
        // instead of appending.
        const std::string name = std::string("A") + c + ".GDT";
        cases.push_back({name, control + proxy_core::util::quoted(name)});
    }
    expect_request_names(cases);
}

// Counting bytes would refuse the first device with "hat aber 9". In the second, "velmorat" meets
// the default gdt_id_edv "VELMORAT", so a comparison that ignored case would refuse it as the same
// identifier.
TEST_F(GdtValidate, CountsCharactersNotBytes) {
    connectors::gdt::GdtDavezizor connector("");
    // Eight characters, nine bytes in UTF-8.
    EXPECT_TRUE(run(connector.validate_config(device({{"gdt_id_geraet", "GERÄT001"}}))));
    // Letter case makes two identifiers different.
    EXPECT_TRUE(run(connector.validate_config(device({{"gdt_id_geraet", "velmorat"}}))));
}

// The spool folder given to the constructor comes back unchanged. The validation tests pass an
// empty one, so validate_config must not depend on it.
TEST(GdtConnector, IdentityAndCapabilities) {
    connectors::gdt::GdtDavezizor connector("/tmp/spool");
    EXPECT_EQ(connector.kind(), "gdt");
    EXPECT_EQ(connector.capabilities(), (records::Capabilities{.supports_orders = true, .supports_cancel = true}));
    EXPECT_EQ(connector.spool_dir(), std::filesystem::path("/tmp/spool"));
}

// The form the front end shows and the reader of what it sends agree: a required field left out is
// refused as missing, an optional field set to the form's default reads as that field left out, and
// each option of a select is read. The form's texts and values themselves are its table's.
TEST(GdtConnector, SchemaAgreesWithTheSettingsReader) {
    connectors::gdt::GdtDavezizor connector("");
    const records::DavezizorSchema schema{connector.config_schema()};
    // The yardstick for the optional fields below: the settings as read from the untouched values.
    const auto plain = connectors::gdt::parse_settings(complete_values());
    ASSERT_TRUE(plain) << plain.error();
    for (const records::SchemaField& field : schema.fields) {
        SCOPED_TRACE(field.key);
        // The expected text is built from the schema's own key, so a field renamed in only one of
        // the two places fails here. A default shown in the form does not stand in for a missing
        // required value.
        if (field.required) {
            const auto missing = connectors::gdt::parse_settings(with(complete_values(), field.key, std::nullopt));
            ASSERT_FALSE(missing);
            EXPECT_EQ(missing.error(), field.key + " fehlt");
        } else {
            // An optional field without a default in the form fails the test, because the user
            // would not see what leaving it out means.
            ASSERT_TRUE(field.default_value);
            EXPECT_EQ(connectors::gdt::parse_settings(with(complete_values(), field.key, field.default_value)), plain);
        }
        // Yields null for the other kinds of field, which have no options to try. An option the
        // parser does not know would let the user pick a value that is then refused.
        if (const auto* select = std::get_if<records::field_type::Select>(&field.kind)) {
            for (const std::string& option : select->options) {
                EXPECT_TRUE(connectors::gdt::parse_settings(with(complete_values(), field.key, option))) << option;
            }
        }
    }
    // The text the front end receives lists a field's keys in ascending order.
    EXPECT_EQ(records::to_value(schema)["fields"][0].dump(),
              R"J({"default":null,"key":"export_dir","kind":{"must_be_writable":true,"type":"dir_path"},)J"
              R"J("label":"Export-Verzeichnis (Auftragsdateien)","required":true})J");
}

// Leaving the device out clears the target and succeeds even for an unbound account. Otherwise the
// account's binding comes first: "unbound" with dev-gdt, which is not shared with it either, gets
// the text about the binding. The account is matched with the tenant's company_uuid, not its
// tenant_id. A device that is not found is named by its id in the message, a known one by its
// name.
TEST(GdtLabRequestTarget, ChecksInOrder) {
    records::TenantRecord bound;
    bound.tenant_id = "t1";
    bound.company_uuid = "company-a";
    // The last list holds the accounts a device is shared with. The other two devices each differ
    // from this one in a single respect that matters here: the connector, or the account.
    records::DeviceConfig gdt_device{"dev-gdt", "Labor", "gdt", {}, {"company-a"}};
    records::DeviceConfig other_kind{"dev-x", "Waage", "hl7", {}, {"company-a"}};
    records::DeviceConfig not_shared{"dev-n", "Spiro", "gdt", {}, {"company-b"}};
    const std::vector<records::DeviceConfig> devices = {gdt_device, other_kind, not_shared};
    const std::vector<records::TenantRecord> tenants = {bound};
    struct Case {
        const char* name;
        std::string account;
        std::optional<std::string> device;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"clearing the target needs no binding", "unbound", std::nullopt, std::nullopt},
        {"account without binding", "unbound", "dev-gdt", "Für diesen Account besteht keine Bindung"},
        {"unknown device", "company-a", "dev-404", "Gerät dev-404 existiert nicht"},
        {"other connector before sharing", "company-a", "dev-x", "Gerät Waage ist kein GDT-Gerät"},
        {"not shared", "company-a", "dev-n", "Gerät Spiro ist diesem Account nicht freigegeben"},
        {"accepted", "company-a", "dev-gdt", std::nullopt},
    };
    for (const auto& c : cases) {
        // The check takes a view, so the optional string is converted by hand. The view points
        // into the row, which outlives the call.
        std::optional<std::string_view> device;
        if (c.device) device = *c.device;
        auto ok = connectors::gdt::check_lab_request_target(c.account, device, devices, tenants);
        // The row's error decides which way the result must go; reading error() from a success, or
        // the reverse, is kept out by the ASSERT and the separate branch.
        if (c.error) {
            ASSERT_FALSE(ok) << c.name;
            EXPECT_EQ(ok.error(), *c.error) << c.name;
        } else {
            EXPECT_TRUE(ok) << c.name << ": " << ok.error();
        }
    }
}

}  // namespace
