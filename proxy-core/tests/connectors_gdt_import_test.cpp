#include "connectors_gdt_import_test_util.hpp"

#include <fstream>

namespace {

using namespace import_test;

// ---------------------------------------------------------------------------------------------
// A complete result in ISO-8859-15
TEST_F(ImportTest, Iso885915ResultWithValuesAndAttachmentsIsDeliveredThenArchived) {
    put("bilder/Röntgen.pdf", "PDF-Röntgen");
    put("befund.txt", "Befundtext");
    const Fields fields = {
        {8000, "6310"},          {8315, "VELMORAT"}, {3000, "4711"},
        {3101, "Wüstner"},       {3102, "Jürgen"},   {3103, "01021970"},
        {3105, "X123456789"},    {3110, "1"},        {8410, "HB"},
        {8411, "Hämoglobin"},    {8420, "14,2"},     {8421, "g/dl"},
        {8460, "12-16"},         {8410, "KOSTEN"},   {8411, "Gebühr"},
        {8420, "12,50 €"},       {8421, "€"},        {6305, "bilder\\Röntgen.pdf"},
        {6305, ".\\befund.txt"},
    };
    const fs::path file = put_result("ERGEBNIS.GDT", fields, GdtCharset::Iso8859_15);
    // The file really is single-byte: € is 0xA4 and ü is 0xFC in this set.
    const std::string raw = read_bytes(file);
    EXPECT_NE(raw.find('\xA4'), std::string::npos);
    EXPECT_NE(raw.find("W\xFCstner"), std::string::npos);

    auto out = import(file, Answer::Stored, true, GdtCharset::Iso8859_15, std::nullopt,
                      {import_dir / u8"bilder/Röntgen.pdf", import_dir / "befund.txt"});
    EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
    ASSERT_TRUE(out.result);
    const DeviceResult& r = *out.result;
    EXPECT_EQ(r.result_id.version(), 4);
    EXPECT_EQ(r.device_id, "geraet-1");
    EXPECT_EQ(r.patient_ref, "4711");
    EXPECT_EQ(r.patient_svnr, "X123456789");
    ASSERT_TRUE(r.patient_match);
    EXPECT_EQ(*r.patient_match, (records::PatientMatch{"Wüstner", "Jürgen", "01021970"}));
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], (records::Measurement{"Hämoglobin", "14,2", "g/dl", "12-16"}));
    EXPECT_EQ(r.values[1], (records::Measurement{"Gebühr", "12,50 €", "€", std::nullopt}));
    EXPECT_TRUE(r.notes.empty());

    // The copies lie in spool/{result id}/ under the references' last components.
    const fs::path folder = spool_dir / r.result_id.to_string();
    ASSERT_EQ(r.attachments.size(), 2u);
    EXPECT_EQ(r.attachments[0], folder / u8"Röntgen.pdf");
    EXPECT_EQ(r.attachments[1], folder / "befund.txt");
    EXPECT_EQ(read_bytes(r.attachments[0]), "PDF-Röntgen");
    EXPECT_EQ(read_bytes(r.attachments[1]), "Befundtext");

    // Nothing was touched before the engine had the result ...
    EXPECT_TRUE(out.file_present_when_taken);
    EXPECT_EQ(out.sources_present_when_taken, (std::vector<bool>{true, true}));
    // ... and afterwards everything went flat into archiv/.
    EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"ERGEBNIS.GDT", "Röntgen.pdf", "befund.txt"}));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(import_dir / u8"bilder/Röntgen.pdf"));
    EXPECT_EQ(read_bytes(import_dir / "archiv/ERGEBNIS.GDT"), raw);
    EXPECT_TRUE(log.warnings().empty());
    // One debug line per spool copy, from the spool's own target; every line lies in the import's span.
    std::vector<LogLine> spooled;
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.span, "connector.gdt.import") << line.message;
        if (line.message.starts_with("Datei in Spool gespeichert: ")) spooled.push_back(line);
    }
    ASSERT_EQ(spooled.size(), 2u);
    // The span is entered afresh for each stretch of work and always left again.
    const auto history = log.capture().sink().span_history();
    EXPECT_GE(std::count(history.begin(), history.end(), "+connector.gdt.import"), 2);
    EXPECT_EQ(std::count(history.begin(), history.end(), "+connector.gdt.import"),
              std::count(history.begin(), history.end(), "-connector.gdt.import"));
    EXPECT_EQ(spooled[0].message, "Datei in Spool gespeichert: " + fsutil::quoted_path(folder / u8"Röntgen.pdf"));
    EXPECT_EQ(spooled[0].target, "proxy_core::fsutil");
    EXPECT_EQ(spooled[0].level, log::Level::Debug);
    EXPECT_EQ(spooled[0].field("result_uuid"), r.result_id.to_string());
    // Patient data and values never reach the log.
    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find("Wüstner"), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find("14,2"), std::string::npos) << line.message;
    }
}

TEST_F(ImportTest, WithoutDebugArchiveStoredAndDiscardedResultsDeleteTheirFiles) {
    for (Answer answer : {Answer::Stored, Answer::Discarded}) {
        put("anhang.pdf", "x");
        const fs::path file = put_result("R.GDT", {{8000, "6310"}, {3000, "1"}, {6305, "anhang.pdf"}});
        auto out = import(file, answer, /*debug_archive=*/false);
        EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(import_dir / "anhang.pdf"));
        EXPECT_FALSE(fs::exists(import_dir / "archiv"));
        ASSERT_TRUE(out.result);
        ASSERT_EQ(out.result->attachments.size(), 1u);
        EXPECT_TRUE(fs::exists(out.result->attachments[0]));  // the spool copy is kept for the upload
    }
}

// The receiver knows a file by its name, last-write time and bytes: the same file read again (left
// in place when the program ended) is known, a new file with the same bytes is not.
TEST_F(ImportTest, AResultCarriesTheIdentityOfItsFileAndAFileStoredAlreadyIsDisposedOf) {
    const Fields fields = {{8000, "6310"}, {3000, "1"}, {8410, "K"}, {6305, "anhang.pdf"}};
    auto digest_of = [&](const fs::path& file) {
        auto out = import(file, Answer::NotStored, /*debug_archive=*/false);
        EXPECT_EQ(out.outcome, ImportOutcome::NotStored);
        EXPECT_TRUE(out.result && out.result->source_digest);
        return out.result && out.result->source_digest ? *out.result->source_digest : std::string();
    };
    put("anhang.pdf", "x");
    const fs::path file = put_result("R.GDT", fields);
    const std::string first = digest_of(file);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos) << first;
    EXPECT_EQ(digest_of(file), first);  // read again, unchanged
    const fs::path twin = put_result("R2.GDT", fields);
    EXPECT_NE(digest_of(twin), first);  // the same bytes in another file
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
    EXPECT_NE(digest_of(file), first);  // the same name and bytes written anew

    // Stored already: the files go as after storing, and the copies of this second reading too.
    log.clear();
    auto out = import(file, Answer::AlreadyStored, /*debug_archive=*/false);
    EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(import_dir / "anhang.pdf"));
    ASSERT_TRUE(out.result);
    EXPECT_FALSE(fs::exists(spool_dir / out.result->result_id.to_string()));
    EXPECT_TRUE(log.has("Ergebnis dieser GDT-Datei ist bereits gespeichert, Datei wird entsorgt"));
    EXPECT_TRUE(log.warnings().empty());
}

// Deletes `file` (read as `meant`) and ends the delete through its seam the moment the file lies
// under its hidden name; gives that name.
fs::path delete_cut_short(const fs::path& file, const fs::path& import_dir, const FileIdentity& meant) {
    fs::path hidden;
    struct Stop {};
    try {
        archive_or_delete(file, import_dir, false, {}, meant, [&](const fs::path& claimed) {
            hidden = claimed;
            throw Stop{};
        });
    } catch (const Stop&) {
    }
    return hidden;
}

// What a delete cut short leaves under its hidden name is finished at the next start: the file
// meant to go is deleted (a result file goes back for the import, which knows it), any other file
// goes back for the import.
TEST_F(ImportTest, InterruptedDeletesAreFinishedByTheStartCleanUp) {
    // Each file is taken to its hidden name by a delete that the seam ends right there.
    auto hide = [&](const fs::path& file, const FileIdentity& meant) {
        const fs::path hidden = delete_cut_short(file, import_dir, meant);
        EXPECT_FALSE(fs::exists(file));
        return import_dir / hidden.filename();
    };
    const fs::path pdf = put("bild.pdf", "pdf");
    hide(pdf, identity_of(pdf));
    const fs::path result = put("R1.GDT", "result");
    const fs::path result_hidden = hide(result, identity_of(result));
    const fs::path taken = put("R2.GDT", "result two");
    hide(taken, identity_of(taken));
    put("R2.GDT", "a newer R2");  // a newer file took the name meanwhile
    const fs::path replaced = put("C.pdf", "first");
    const FileIdentity read_first = identity_of(replaced);
    fs::remove(replaced);
    put("C.pdf", "second, not the one read");
    hide(replaced, read_first);
    const fs::path busy = put("busy.pdf", "still in work");
    const fs::path busy_hidden = hide(busy, identity_of(busy));
    put(".velmor-dispose-fremd", "no mark");
    put(".velmor-dispose-..~1.2.3", "names the parent");  // never written by the program: left alone
    // Earlier versions claimed the hidden name with an empty placeholder first on a folder without
    // hard links; a crash before the file was renamed over it left the file under its name.
    put("S.GDT", "still here");
    put(".velmor-dispose-S.GDT~1.a.1", "");

    for (const auto& name : names_in(import_dir)) {
        if (name.starts_with(".velmor-dispose-")) {
            EXPECT_FALSE(name.ends_with(".GDT") || name.ends_with(".gdt")) << "the import would take it: " << name;
        }
    }
    EXPECT_TRUE(result_hidden.filename().string().starts_with(".velmor-dispose-R1.GDT~")) << result_hidden;

    const auto still_at_work = process_hidden_work().claim(busy_hidden.filename().string());
    const ClearedDisposals cleared = clear_disposals(import_dir);
    EXPECT_EQ(cleared.deleted, 3u);   // bild.pdf, R2.GDT whose name is taken, the placeholder
    EXPECT_EQ(cleared.put_back, 2u);  // R1.GDT, and the C.pdf that was not the one read
    EXPECT_EQ(read_bytes(import_dir / "R1.GDT"), "result");
    EXPECT_EQ(read_bytes(import_dir / "R2.GDT"), "a newer R2");
    EXPECT_EQ(read_bytes(import_dir / "C.pdf"), "second, not the one read");
    EXPECT_EQ(names_in(import_dir),
              (std::vector<std::string>{".velmor-dispose-..~1.2.3", busy_hidden.filename().string(),
                                        ".velmor-dispose-fremd", "C.pdf", "R1.GDT", "R2.GDT", "S.GDT"}));
    EXPECT_EQ(read_bytes(import_dir / ".velmor-dispose-..~1.2.3"), "names the parent");
    EXPECT_EQ(read_bytes(import_dir / "S.GDT"), "still here");
    EXPECT_TRUE(log.warnings().empty());
}

// Attachments lie in the sub-folders their references name, and their deletes are cut short there
// too: the clean-up walks the import directory's sub-folders (not through a link, not into the
// archive), and below the top every file is an attachment, also one named like a result file.
TEST_F(ImportTest, TheStartCleanUpFinishesDeletesInSubFolders) {
    auto hide = [&](const fs::path& file) {
        const fs::path hidden = delete_cut_short(file, import_dir, identity_of(file));
        EXPECT_FALSE(fs::exists(file));
        return hidden;
    };
    hide(put("sub/scan.pdf", "scan"));
    hide(put("sub/tiefer/noch/bild.pdf", "bild"));
    hide(put("sub/ANHANG.GDT", "an attachment named like a result"));
    const fs::path replaced = put("sub/neu.pdf", "first");
    const FileIdentity read_first = identity_of(replaced);
    fs::remove(replaced);
    put("sub/neu.pdf", "second");
    delete_cut_short(replaced, import_dir, read_first);
    // Beyond a link, and inside the archive: not the import's, left alone.
    const fs::path elsewhere = tmp.path() / "elsewhere";
    write_bytes(elsewhere / "x.pdf", "outside");
    const fs::path outside_hidden = hide(elsewhere / "x.pdf");
    // Where the system makes links (not under Wine); the walk stays out of the folder either way.
    if (test_support::symlinks_supported()) test_support::create_directory_symlink(elsewhere, import_dir / "link");
    write_bytes(import_dir / "archiv" / outside_hidden.filename(), "");

    const ClearedDisposals cleared = clear_disposals(import_dir);
    EXPECT_EQ(cleared.deleted, 3u);
    EXPECT_EQ(cleared.put_back, 1u);  // the sub-folder's neu.pdf that was not the one read
    EXPECT_EQ(names_in(import_dir / "sub"), (std::vector<std::string>{"neu.pdf", "tiefer"}));
    EXPECT_EQ(read_bytes(import_dir / "sub" / "neu.pdf"), "second");
    EXPECT_TRUE(names_in(import_dir / "sub" / "tiefer" / "noch").empty());
    EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{outside_hidden.filename().string()});
    EXPECT_EQ(names_in(import_dir / "archiv"), std::vector<std::string>{outside_hidden.filename().string()});
}

TEST_F(ImportTest, ArchivingNeverReplacesAFileAlreadyInTheArchive) {
    put("archiv/R.GDT", "alt");
    ImportOptions o = options();
    const util::ManualClock at_1234ms{util::Clock::WallTime(std::chrono::milliseconds(1234))};
    o.free_names.clock = &at_1234ms;
    const fs::path file = put_result("R.GDT", {{8000, "6310"}});
    EXPECT_EQ(import(file, Answer::Stored, true, GdtCharset::Cp437, o).outcome, ImportOutcome::Delivered);
    EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"R.GDT", "R_1234_0.GDT"}));
    EXPECT_EQ(read_bytes(import_dir / "archiv/R.GDT"), "alt");
    // With the first free variant taken too, the counter goes on.
    const fs::path again = put_result("R.GDT", {{8000, "6310"}, {3000, "2"}});
    const std::string bytes = read_bytes(again);
    EXPECT_EQ(import(again, Answer::Stored, true, GdtCharset::Cp437, o).outcome, ImportOutcome::Delivered);
    EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"R.GDT", "R_1234_0.GDT", "R_1234_1.GDT"}));
    EXPECT_EQ(read_bytes(import_dir / "archiv/R_1234_1.GDT"), bytes);
}

// ---------------------------------------------------------------------------------------------
// The record: mapping of tests and patient fields

TEST_F(ImportTest, RecordFieldsMapAsTheDeviceGaveThem) {
    ::gdt::parser::GdtRecord record;
    record.record_type = 6310;
    record.add(3101, "Name");
    record.add(3102, "");  // present, though empty
    record.add(3000, "P1");
    record.add(3000, "P2");  // the first value counts
    record.add(3105, "V1");
    record.add(8410, "NA");  // no name, no value, no unit, no range
    record.add(8410, "K");
    record.add(8411, "Kalium");
    record.add(8460, "3,5-5");
    auto r = result_from_record(record, "d");
    EXPECT_EQ(r.patient_ref, "P1");
    EXPECT_EQ(r.patient_svnr, "V1");
    EXPECT_FALSE(r.patient_match);  // 3103 is missing
    ASSERT_EQ(r.values.size(), 2u);
    EXPECT_EQ(r.values[0], (records::Measurement{"NA", "", std::nullopt, std::nullopt}));
    EXPECT_EQ(r.values[1], (records::Measurement{"Kalium", "", std::nullopt, "3,5-5"}));

    record.add(3101, "Zweiter");  // after the tests, and still not the first
    record.add(3103, "");         // after the tests, and the first
    EXPECT_EQ(result_from_record(record, "d").patient_match, (records::PatientMatch{"Name", "", ""}));
}

TEST_F(ImportTest, AnEmptyResultIsStillDeliveredAndDisposedOf) {
    const fs::path file = put_result("LEER.GDT", {{8000, "6310"}});
    auto out = import(file, Answer::Stored);
    EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->values.empty());
    EXPECT_TRUE(out.result->attachments.empty());
    EXPECT_FALSE(out.result->patient_ref);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(spool_dir / out.result->result_id.to_string()));  // nothing was spooled
}

TEST_F(ImportTest, AnotherRecordTypeStaysInPlaceAndSendsNothing) {
    const fs::path file = put_result("AUFTRAG.GDT", {{8000, "6301"}, {3000, "1"}});
    const std::string before = read_bytes(file);
    auto out = import(file, Answer::ClosedBeforeSend);
    EXPECT_EQ(out.outcome, ImportOutcome::Ignored);
    EXPECT_EQ(read_bytes(file), before);
    EXPECT_EQ(names_in(import_dir), (std::vector<std::string>{"AUFTRAG.GDT"}));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "GDT-Datei hat Satzart 6301, wird ignoriert");
    EXPECT_EQ(lines[0].level, log::Level::Debug);
    EXPECT_EQ(lines[0].target, "proxy_core::connectors::gdt");
    EXPECT_TRUE(names_in(spool_dir).empty());
}

TEST_F(ImportTest, BrokenFilesGoToFehlgeschlagen) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    const std::vector<Case> cases = {
        {"LEER.GDT", ""},                                 // no record type at all
        {"MUELL.GDT", "das ist kein GDT\r\n"},            // no readable line
        {"OHNE8000.GDT", gdt_bytes({{3000, "1"}}, GdtCharset::Cp437)},
    };
    for (const auto& c : cases) {
        const fs::path file = put(c.name, c.bytes);
        EXPECT_EQ(import(file, Answer::ClosedBeforeSend).outcome, ImportOutcome::Failed) << c.name;
        EXPECT_FALSE(fs::exists(file)) << c.name;
        EXPECT_EQ(read_bytes(import_dir / "fehlgeschlagen" / c.name), c.bytes) << c.name;
    }
    const auto warnings = log.warnings();
    ASSERT_EQ(warnings.size(), cases.size());
    for (const auto& w : warnings)
        EXPECT_EQ(w.message, "GDT-Parse-Fehler (kein Inhalt geloggt): Pflichtfeld fehlt: 8000 (Satzart)");
    // Staff see each one in the activity log, with the device and the reason, nothing of the file.
    const auto recorded = activities();
    ASSERT_EQ(recorded.size(), cases.size());
    for (const auto& a : recorded) {
        EXPECT_EQ(a.level, event_log::EventLevel::Warn);
        EXPECT_EQ(a.code, "result_file_set_aside");
        EXPECT_EQ(
            a.message,
            "Ergebnisdatei von Labor nicht lesbar, abgelegt in fehlgeschlagen: Pflichtfeld fehlt: 8000 (Satzart)");
        EXPECT_FALSE(a.tenant_id);
    }
}

// A device that crashed while writing leaves the first part of a result: the last line is cut
// inside its value. It is no result: set aside, never sent on, with one activity that names no
// patient.
TEST_F(ImportTest, ATornFileIsSetAsideAndNeverSentOn) {
    const std::string whole = gdt_bytes({{8000, "6310"},
                                         {3000, "1001"},
                                         {3101, "Muster"},
                                         {3102, "Erika"},
                                         {3103, "01021980"},
                                         {8410, "GLU"},
                                         {8411, "Glukose"},
                                         {8420, "98"},
                                         {8421, "mg/dl"},
                                         {8410, "HB"},
                                         {8420, "14,1"}},
                                        GdtCharset::Cp437);
    const std::size_t cut = whole.rfind("14,1") + 2;  // inside the last value
    const fs::path file = put("HALB.GDT", whole.substr(0, cut));
    EXPECT_EQ(import(file, Answer::Stored).outcome, ImportOutcome::Failed);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_bytes(import_dir / "fehlgeschlagen" / "HALB.GDT"), whole.substr(0, cut));
    const auto recorded = activities();
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].code, "result_file_set_aside");
    EXPECT_EQ(recorded[0].message,
              "Ergebnisdatei von Labor nicht lesbar, abgelegt in fehlgeschlagen: Datei unvollständig (letzte Zeile "
              "abgebrochen)");
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0].message, "GDT-Datei nicht verwendet: Datei unvollständig (letzte Zeile abgebrochen)");
}

// Length digits that are merely wrong, on lines that are whole, and a whole last line without its
// CR LF: the file is read as the record rules say, and its result goes on.
TEST_F(ImportTest, WrongLengthDigitsOnWholeLinesAreStillImported) {
    struct Case {
        const char* what;
        std::string bytes;
    };
    const std::string head = "01380006310\r\n0143000100\r\n";
    const std::vector<Case> cases = {
        {"digits too large on every line", "09980006310\r\n0993000100\r\n0998410GLU\r\n0998420980\r\n"},
        {"digits too small", head + "0038410GLU\r\n0058420980\r\n"},
        {"last line whole without CR LF", head + "0128410GLU\r\n0118420980"},
        {"last line too long for its digits, without CR LF", head + "0128410GLU\r\n0098420980"},
        {"length digits of the last line not a number", head + "0128410GLU\r\nXYZ8420980"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = put("LAENGE.GDT", c.bytes);
        auto out = import(file, Answer::Stored, /*debug_archive=*/false);
        ASSERT_EQ(out.outcome, ImportOutcome::Delivered);
        EXPECT_EQ(out.result->patient_ref, "100");
        ASSERT_EQ(out.result->values.size(), 1u);
        EXPECT_EQ(out.result->values[0].name, "GLU");
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_TRUE(activities().empty());
}

TEST_F(ImportTest, AFileThatCannotBeReadIsMovedAsideWithTheSystemText) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    // A dangling link stands for a file that vanished or cannot be opened.
    test_support::create_symlink(tmp.path() / "nirgends", import_dir / "WEG.GDT");
    EXPECT_EQ(import(import_dir / "WEG.GDT", Answer::ClosedBeforeSend).outcome, ImportOutcome::Failed);
    EXPECT_TRUE(fs::is_symlink(import_dir / "fehlgeschlagen/WEG.GDT"));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_TRUE(log.warnings()[0].message.starts_with("GDT-Datei konnte nicht gelesen werden: "))
        << log.warnings()[0].message;
}

// ---------------------------------------------------------------------------------------------
// Fault: a file is disposed of only after the engine said it stored the result

TEST_F(ImportTest, AResultNoAccountTakesIsSetAsideInFehlgeschlagenWithItsAttachments) {
    for (bool debug_archive : {false, true}) {
        SCOPED_TRACE(debug_archive);
        put("bild.pdf", "bild");
        const fs::path file = put_result("U.GDT", {{8000, "6310"}, {3000, "1"}, {8410, "A"}, {6305, "bild.pdf"}});
        const std::string content = read_bytes(file);
        auto out = import(file, Answer::Unclaimed, debug_archive);
        EXPECT_EQ(out.outcome, ImportOutcome::Unclaimed);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(import_dir / "bild.pdf"));
        EXPECT_EQ(read_bytes(import_dir / "fehlgeschlagen" / "U.GDT"), content);  // patient data is kept
        EXPECT_EQ(read_bytes(import_dir / "fehlgeschlagen" / "bild.pdf"), "bild");
        EXPECT_FALSE(fs::exists(import_dir / "archiv"));
        fs::remove_all(import_dir / "fehlgeschlagen");
    }
}

TEST_F(ImportTest, SourceFilesStayUnlessTheReceiverSaysItStoredTheResult) {
    struct Case {
        Answer answer;
        ImportOutcome expected;
        bool receiver_saw_it;
    };
    const std::vector<Case> cases = {
        {Answer::NotStored, ImportOutcome::NotStored, true},
        {Answer::DropWithoutAnswer, ImportOutcome::NotStored, true},
        {Answer::GoneWhileBuffered, ImportOutcome::ChannelClosed, false},
        {Answer::ClosedBeforeSend, ImportOutcome::ChannelClosed, false},
        {Answer::HoldWithoutAnswer, ImportOutcome::NoAnswer, true},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(i);
        const std::string name = "R" + std::to_string(i++) + ".GDT";
        put("bild.pdf", "bild");
        const fs::path file = put_result(name, {{8000, "6310"}, {3000, "1"}, {8410, "A"}, {6305, "bild.pdf"}});
        auto out = import(file, c.answer, /*debug_archive=*/false);
        EXPECT_EQ(out.outcome, c.expected);
        EXPECT_EQ(out.result.has_value(), c.receiver_saw_it);
        EXPECT_TRUE(fs::exists(file));
        EXPECT_EQ(read_bytes(import_dir / "bild.pdf"), "bild");
        EXPECT_FALSE(fs::exists(import_dir / "archiv"));
        EXPECT_FALSE(fs::exists(import_dir / "fehlgeschlagen"));
        fs::remove(file);
    }
    // The spool copies of the lost results stay for the orphan sweep.
    EXPECT_EQ(names_in(spool_dir).size(), cases.size());
    // A receiver that says "not stored" (or drops it) is worth a warning, and so is one that does
    // not answer in time; a receiver that went away, before the send or with the result still in the
    // channel, is not.
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].message, "Ergebnis wurde nicht gespeichert, GDT-Datei bleibt im Import-Verzeichnis");
    EXPECT_EQ(w[1].message, "Ergebnis wurde nicht gespeichert, GDT-Datei bleibt im Import-Verzeichnis");
    EXPECT_EQ(w[2].message,
              "Keine Antwort auf das Ergebnis innerhalb von 120 s, GDT-Datei bleibt im Import-Verzeichnis");
    for (const auto& line : w) EXPECT_NE(line.field("result_uuid"), "<none>");
}

TEST_F(ImportTest, TheAckTravelsWithCopiesAndTheFirstAnswerCounts) {
    auto [ack, waiter] = make_result_ack();
    DeviceResult r;
    r.ack = ack;
    DeviceResult copy = r;
    ack = ResultAck{};
    r = DeviceResult{};
    EXPECT_FALSE(waiter.answered());  // one copy still lives
    copy.ack.stored();
    copy.ack.not_stored();
    copy = DeviceResult{};
    EXPECT_EQ(waiter.answered(), StoreOutcome::Stored);

    auto [ack2, waiter2] = make_result_ack();
    {
        DeviceResult dropped;
        dropped.ack = std::move(ack2);
    }
    EXPECT_EQ(waiter2.answered(), StoreOutcome::NotStored);

    EXPECT_FALSE(ResultAck{}.expected());
    ResultAck{}.stored();  // answered by nobody: does nothing
}

TEST_F(ImportTest, AnAbortedImportWaitingForTheAnswerLeavesTheFiles) {
    put("bild.pdf", "b");
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "bild.pdf"}});
    auto [tx, rx] = async::make_mailbox<DeviceResult>(4);
    auto task = async::spawn(
        rt.executor(), process_result_file(file, import_dir, spool_dir, "d", GdtCharset::Cp437, false, tx, options()));
    // The result arrives, but the engine never answers; then the run is cancelled.
    auto got =
        rt.run([](async::Receiver<DeviceResult>& r) -> asio::awaitable<std::expected<DeviceResult, async::AsyncError>> {
            co_return co_await r.receive();
        }(rx));
    ASSERT_TRUE(got);
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(import_dir / "bild.pdf"));
    got->ack.stored();  // too late: nobody disposes of anything now
    EXPECT_TRUE(fs::exists(file));
}

// The file work never runs on the event loop's threads: the copy of an attachment (after reading
// the result file, in the same step) happens on another thread.
TEST_F(ImportTest, ReadingAndSpoolingRunOffTheEventLoop) {
    put("bild.pdf", "b");
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "bild.pdf"}});
    std::atomic<int> spooled_on_loop{0}, spooled_off_loop{0};
    ImportOptions o = options();
    o.spool.before_open = [&](const fs::path&) {
        (rt.io.get_executor().running_in_this_thread() ? spooled_on_loop : spooled_off_loop).fetch_add(1);
    };
    auto out = import(file, Answer::Stored, false, GdtCharset::Cp437, o, {import_dir / "bild.pdf"});
    EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
    EXPECT_EQ(spooled_on_loop.load(), 0);
    EXPECT_EQ(spooled_off_loop.load(), 1);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(import_dir / "bild.pdf"));
}

// An abort while a copy is under way ends the import at once; the copy finishes on its own thread,
// nothing is handed over and the source files stay for the next import.
TEST_F(ImportTest, AnAbortDuringASlowCopyEndsTheImportAtOnceAndLeavesTheFiles) {
    put("bild.pdf", "b");
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "bild.pdf"}});
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto entered = std::make_shared<std::atomic<bool>>(false);
    auto left = std::make_shared<std::atomic<bool>>(false);
    // A pool of the test's own: ending, it waits for the step still running, which logs and writes
    // into the fixture's folders.
    async::BlockingPool pool(1);
    ImportOptions o = options();
    o.pool = &pool;
    o.spool.before_open = [released, entered, left](const fs::path&) {
        entered->store(true);
        released.wait();
        left->store(true);
    };
    gdt_test::ReleaseOnExit guard{release};
    auto [tx, rx] = async::make_mailbox<DeviceResult>(4);
    auto task = async::spawn(rt.executor(),
                             process_result_file(file, import_dir, spool_dir, "d", GdtCharset::Cp437, false, tx, o));
    async_test::eventually([&] { return entered->load(); });
    ASSERT_TRUE(entered->load());
    task.abort();
    ASSERT_TRUE(task.join_blocking(kPatience));
    EXPECT_FALSE(left->load());  // the caller ended while the copy was still held
    EXPECT_EQ(task.take_value(), ImportOutcome::Cancelled);
    release.set_value();
    async_test::eventually([&] { return left->load(); });
    EXPECT_EQ(rx.buffered(), 0u);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(import_dir / "bild.pdf"));
}

// Fault: a device that reuses its file names may put the next result (or attachment) under the
// same name while the engine decides about this one. Only the file that was read or copied is
// disposed of; the new one stays for the next import.
TEST_F(ImportTest, AFileReplacedWhileTheEngineDecidesStaysForTheNextImport) {
    auto replace_by_rename = [this](const fs::path& p, std::string_view bytes) {
        write_bytes(tmp.path() / "staging" / "neu", bytes);
        fs::rename(tmp.path() / "staging" / "neu", p);
    };
    struct Case {
        const char* what;
        bool debug_archive;
        bool replace_result;    // else the attachment
        bool rewrite_in_place;  // same file, new content; else a new file renamed over it
    };
    const std::vector<Case> cases = {
        {"result renamed over, archive", true, true, false},
        {"result renamed over, delete", false, true, false},
        {"result rewritten in place, delete", false, true, true},
        {"attachment renamed over, archive", true, false, false},
        {"attachment rewritten in place, delete", false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        fs::remove_all(import_dir / "archiv");
        put("bild.pdf", "altes Bild");
        const fs::path file = put_result("ERG.GDT", {{8000, "6310"}, {3000, "1"}, {6305, "bild.pdf"}});
        const fs::path changed = c.replace_result ? file : import_dir / "bild.pdf";
        const std::string new_bytes = c.replace_result
                                          ? gdt_bytes({{8000, "6310"}, {3000, "2"}, {8410, "NEU"}}, GdtCharset::Cp437)
                                          : "neues Bild!";
        before_answer = [&] {
            if (c.rewrite_in_place) {
                write_bytes(changed, new_bytes);
            } else {
                replace_by_rename(changed, new_bytes);
            }
        };
        auto out = import(file, Answer::Stored, c.debug_archive);
        before_answer = nullptr;
        EXPECT_EQ(out.outcome, ImportOutcome::Delivered);

        // The new file is where the device put it, whole; the other one went as usual.
        EXPECT_EQ(read_bytes(changed), new_bytes);
        const fs::path unchanged = c.replace_result ? import_dir / "bild.pdf" : file;
        EXPECT_FALSE(fs::exists(unchanged));
        const auto archived = names_in(import_dir / "archiv");
        if (c.debug_archive) {
            EXPECT_EQ(archived, std::vector<std::string>{unchanged.filename().string()});
        } else {
            EXPECT_TRUE(archived.empty());
        }
        // Nothing else was left behind beside it.
        std::vector<std::string> left = names_in(import_dir);
        std::erase(left, "archiv");
        EXPECT_EQ(left, std::vector<std::string>{changed.filename().string()});
        const auto w = log.warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].message, "Datei wurde seit dem Einlesen geändert und bleibt liegen: " +
                                    fsutil::quoted_path(changed.filename()));
        EXPECT_EQ(w[0].span, "connector.gdt.import");
        fs::remove(changed);
    }
}

// The disposal operations on their own: with the identity of the file as it was read they act only
// on that file; without one they take the file as named.
TEST_F(ImportTest, DisposalWithAnIdentityActsOnlyOnThatFile) {
    const fs::path a = put("a.gdt", "eins");
    const FileIdentity read_a = identity_of(a);
    const fs::path b = put("b.gdt", "zwei");
    const FileIdentity read_b = identity_of(b);
    const fs::path other = put("anders.gdt", "drei");
    const FileIdentity read_other = identity_of(other);

    EXPECT_EQ(move_to_failed(a, {}, read_other), Disposal::Changed);
    EXPECT_EQ(read_bytes(a), "eins");
    EXPECT_EQ(archive_or_delete(a, import_dir, true, {}, read_other), Disposal::Changed);
    EXPECT_EQ(archive_or_delete(a, import_dir, false, {}, read_other), Disposal::Changed);
    EXPECT_EQ(read_bytes(a), "eins");
    EXPECT_EQ(log.warnings().size(), 3u);
    EXPECT_TRUE(names_in(import_dir / "archiv").empty());
    EXPECT_TRUE(names_in(import_dir / "fehlgeschlagen").empty());

    EXPECT_EQ(archive_or_delete(a, import_dir, false, {}, read_a), Disposal::Done);
    EXPECT_FALSE(fs::exists(a));
    EXPECT_EQ(move_to_failed(b, {}, read_b), Disposal::Done);
    EXPECT_EQ(read_bytes(import_dir / "fehlgeschlagen" / "b.gdt"), "zwei");
    EXPECT_EQ(archive_or_delete(other, import_dir, true), Disposal::Done);
    EXPECT_EQ(read_bytes(import_dir / "archiv" / "anders.gdt"), "drei");
    EXPECT_EQ(archive_or_delete(import_dir / "weg.gdt", import_dir, false, {}, read_a), Disposal::Failed);
    EXPECT_EQ(names_in(import_dir), (std::vector<std::string>{"archiv", "fehlgeschlagen"}));
}

// ---------------------------------------------------------------------------------------------
// Attachment references

TEST(ReferenceGuard, RefusesEverythingButPlainNamesAndTheCurrentDirectory) {
    const std::vector<std::string> refused = {
        "",
        "..\\x.pdf",
        "../x.pdf",
        "C:\\x.pdf",
        "c:x.pdf",
        "\\x.pdf",
        "/x.pdf",
        "\\\\server\\share\\x.pdf",
        "a\\..\\b.pdf",
        "a/../b.pdf",
        "..",
        "x.pdf:stream",
        std::string("a\0b", 3),
    };
    for (const auto& r : refused) EXPECT_FALSE(check_reference(r)) << r;
    const std::vector<std::string> passed = {"x.pdf",      "sub\\x.pdf", "sub/x.pdf", ".\\x.pdf", "./x.pdf",
                                             "a\\\\b.pdf", "..x.pdf",    "x..pdf",    ".",        "sub\\"};
    for (const auto& r : passed) EXPECT_TRUE(check_reference(r)) << r;
}

TEST_F(ImportTest, RefusedMissingAndUncopyableReferencesBecomeNotesAndTheRestIsDelivered) {
    put("gut.pdf", "gut");
    fs::create_directories(import_dir / "ordner");
    const fs::path file = put_result("R.GDT", {
                                                  {8000, "6310"},
                                                  {6305, "..\\geheim.txt"},
                                                  {6305, "fehlt.pdf"},
                                                  {6305, "ordner"},
                                                  {6305, "gut.pdf"},
                                                  {6305, ""},
                                              });
    auto out = import(file, Answer::Stored, /*debug_archive=*/false);
    ASSERT_EQ(out.outcome, ImportOutcome::Delivered);
    const DeviceResult& r = *out.result;
    ASSERT_EQ(r.attachments.size(), 1u);
    EXPECT_EQ(r.attachments[0].filename(), "gut.pdf");
    ASSERT_EQ(r.notes.size(), 4u);
    EXPECT_EQ(r.notes[0], "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): ..\\geheim.txt");
    EXPECT_EQ(r.notes[1], "Anhang nicht gefunden: fehlt.pdf");
    EXPECT_TRUE(r.notes[2].starts_with("Spool-Fehler für Anhang ordner: Anhang konnte nicht gespooled werden: "))
        << r.notes[2];
    EXPECT_EQ(r.notes[3], "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): ");

    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[0].message, "Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz)");
    EXPECT_EQ(w[0].field("datei"), "..\\geheim.txt");
    EXPECT_EQ(w[0].field("result_uuid"), r.result_id.to_string());
    // The device's reference is shown quoted in the line, our own id as it is.
    EXPECT_EQ(w[0].shown("datei"), R"("..\\geheim.txt")");
    EXPECT_EQ(w[0].shown("result_uuid"), r.result_id.to_string());
    EXPECT_EQ(w[1].message, "Anhang-Datei nicht gefunden, wird übersprungen");
    EXPECT_EQ(w[1].field("datei"), "<none>");
    EXPECT_TRUE(w[2].message.starts_with("Spool-Fehler für Anhang: Anhang konnte nicht gespooled werden: "));
    EXPECT_EQ(w[2].field("datei"), "ordner");

    // Only the copied attachment went with the result file; the directory is untouched.
    EXPECT_FALSE(fs::exists(import_dir / "gut.pdf"));
    EXPECT_TRUE(fs::is_directory(import_dir / "ordner"));
}

// A report the device had not flushed when the power went is there with 0 bytes: it goes with the
// result (the cloud keeps what there is), with a note that tells staff to fetch it again.
TEST_F(ImportTest, AnEmptyAttachmentIsTakenWithANote) {
    put("befund.pdf", "");
    put("bild.pdf", "bild");
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "befund.pdf"}, {6305, "bild.pdf"}});
    auto out = import(file, Answer::Stored, /*debug_archive=*/false);
    ASSERT_EQ(out.outcome, ImportOutcome::Delivered);
    const DeviceResult& r = *out.result;
    ASSERT_EQ(r.attachments.size(), 2u);
    EXPECT_EQ(r.attachments[0].filename(), "befund.pdf");
    EXPECT_EQ(fs::file_size(r.attachments[0]), 0u);
    EXPECT_EQ(r.notes, (std::vector<std::string>{"Anhang leer: befund.pdf"}));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0].message, "Anhang-Datei ist leer");
    EXPECT_EQ(log.warnings()[0].field("datei"), "befund.pdf");
}

TEST_F(ImportTest, EveryReferenceTheGuardRefusesGivesItsWarningAndNoteInOrder) {
    // Files that would be reached if the guard let them through.
    write_bytes(tmp.path() / "x.pdf", "draussen");
    put("a/b.pdf", "b");
    const std::vector<std::string> refused = {
        "..\\x.pdf",
        "C:\\x.pdf",
        "c:x.pdf",
        "\\x.pdf",
        "\\\\server\\share\\x.pdf",
        "a\\..\\..\\x.pdf",
        "a/../b.pdf",
        "",
        "..\\\x1b[31m\"rot\".pdf",  // a control character and quotes cannot forge a text
    };
    Fields fields = {{8000, "6310"}};
    for (const auto& r : refused) fields.emplace_back(6305, r);
    fields.emplace_back(6305, "a\\b.pdf");  // a sub-folder and a name pass
    auto out = import(put_result("R.GDT", fields), Answer::Stored, false);
    ASSERT_TRUE(out.result);
    // The notes name the references as the device gave them.
    std::vector<std::string> notes;
    for (const auto& r : refused) notes.push_back("Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): " + r);
    EXPECT_EQ(out.result->notes, notes);
    ASSERT_EQ(out.result->attachments.size(), 1u);
    EXPECT_EQ(out.result->attachments[0].filename(), "b.pdf");
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), refused.size());
    for (std::size_t i = 0; i < w.size(); ++i) {
        EXPECT_EQ(w[i].message, "Dateiverweis mit ungültigem Pfad abgelehnt (Traversal-Schutz)");
        EXPECT_EQ(w[i].field("datei"), refused[i]);
        EXPECT_EQ(w[i].field("result_uuid"), out.result->result_id.to_string());
    }
    EXPECT_EQ(read_bytes(tmp.path() / "x.pdf"), "draussen");
}

TEST_F(ImportTest, ThreeTestResultsWithoutReferencesMakeThreeValuesAndNothingElse) {
    const fs::path file = put_result("DREI.GDT", {{8000, "6310"},
                                                  {8410, "NA"},
                                                  {8420, "140"},
                                                  {8421, "mmol/l"},
                                                  {8410, "K"},
                                                  {8420, "4,1"},
                                                  {8410, "CL"},
                                                  {8411, "Chlorid"}});
    auto out = import(file, Answer::Stored, false);
    EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->values, (std::vector<records::Measurement>{{"NA", "140", "mmol/l", std::nullopt},
                                                                     {"K", "4,1", std::nullopt, std::nullopt},
                                                                     {"Chlorid", "", std::nullopt, std::nullopt}}));
    EXPECT_TRUE(out.result->attachments.empty());
    EXPECT_TRUE(out.result->notes.empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(ImportTest, TwoFilesOfOneNameFromDifferentFoldersGetTwoCopies) {
    put("a/bild.pdf", "erstes");
    put("b/bild.pdf", "zweites");
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "a\\bild.pdf"}, {6305, "b\\bild.pdf"}});
    auto out = import(file, Answer::Stored);
    ASSERT_TRUE(out.result);
    ASSERT_EQ(out.result->attachments.size(), 2u);
    EXPECT_NE(out.result->attachments[0], out.result->attachments[1]);
    EXPECT_EQ(read_bytes(out.result->attachments[0]), "erstes");
    EXPECT_EQ(read_bytes(out.result->attachments[1]), "zweites");
    // Both sources are archived flat, the second under a free name.
    EXPECT_EQ(names_in(import_dir / "archiv").size(), 3u);
}

TEST_F(ImportTest, ReferencesAreResolvedAgainstTheImportDirectoryNotTheResultFilesFolder) {
    put("a.pdf", "oben");
    put("unter/b.pdf", "nur unten");
    const fs::path file = put_result("unter/R.GDT", {{8000, "6310"}, {6305, "a.pdf"}, {6305, "b.pdf"}});
    auto out = import(file, Answer::Stored);
    ASSERT_TRUE(out.result);
    ASSERT_EQ(out.result->attachments.size(), 1u);
    EXPECT_EQ(read_bytes(out.result->attachments[0]), "oben");
    EXPECT_EQ(out.result->notes, (std::vector<std::string>{"Anhang nicht gefunden: b.pdf"}));
    // The archive is the import directory's, wherever the result file lay.
    EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"R.GDT", "a.pdf"}));
    EXPECT_EQ(read_bytes(import_dir / "unter/b.pdf"), "nur unten");
}

TEST_F(ImportTest, AFileReferencedTwiceIsCopiedTwiceAndItsSecondDisposalWarns) {
    for (bool debug_archive : {false, true}) {
        SCOPED_TRACE(debug_archive);
        put("sub/bild.pdf", "bild");
        const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "sub\\bild.pdf"}, {6305, "sub/bild.pdf"}});
        ImportOptions o = options();
        const util::ManualClock at_77ms{util::Clock::WallTime(std::chrono::milliseconds(77))};
        o.free_names.clock = &at_77ms;
        o.spool.free_names.clock = o.free_names.clock;
        auto out = import(file, Answer::Stored, debug_archive, GdtCharset::Cp437, o);
        ASSERT_TRUE(out.result);
        const fs::path folder = spool_dir / out.result->result_id.to_string();
        // Two copies, neither replacing the other, both listed.
        EXPECT_EQ(out.result->attachments, (std::vector<fs::path>{folder / "bild.pdf", folder / "bild_77_0.pdf"}));
        EXPECT_TRUE(out.result->notes.empty());
        EXPECT_FALSE(fs::exists(import_dir / "sub/bild.pdf"));
        const auto w = log.warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].message,
                  debug_archive
                      ? "Datei konnte nicht nach archiv/ verschoben werden: Datei oder Verzeichnis nicht gefunden"
                      : "Quelldatei konnte nicht gelöscht werden: Datei oder Verzeichnis nicht gefunden");
        if (debug_archive) {
            EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"R.GDT", "bild.pdf"}));
        }
        log.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Fault: links are judged by where they lead

TEST_F(ImportTest, LinksLeadingOutOfTheImportDirectoryAreRefusedLikeATraversal) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    const fs::path outside = tmp.path() / "draussen";
    write_bytes(outside / "geheim.txt", "geheim");
    test_support::create_symlink(outside / "geheim.txt", import_dir / "link.pdf");
    test_support::create_symlink(outside, import_dir / "linkordner");
    put("echt.pdf", "echt");
    test_support::create_symlink(import_dir / "echt.pdf", import_dir / "innen.pdf");  // stays inside: fine

    const fs::path file = put_result(
        "R.GDT", {{8000, "6310"}, {6305, "link.pdf"}, {6305, "linkordner\\geheim.txt"}, {6305, "innen.pdf"}});
    auto out = import(file, Answer::Stored, /*debug_archive=*/false);
    ASSERT_TRUE(out.result);
    ASSERT_EQ(out.result->attachments.size(), 1u);
    EXPECT_EQ(out.result->attachments[0].filename(), "innen.pdf");
    EXPECT_EQ(read_bytes(out.result->attachments[0]), "echt");
    EXPECT_EQ(out.result->notes, (std::vector<std::string>{
                                     "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): link.pdf",
                                     "Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): linkordner\\geheim.txt"}));
    // Nothing of the outside reached the spool, and the outside file is untouched.
    for (const auto& entry : fs::recursive_directory_iterator(spool_dir)) {
        if (entry.is_regular_file()) {
            EXPECT_NE(read_bytes(entry.path()), "geheim") << entry.path();
        }
    }
    EXPECT_EQ(read_bytes(outside / "geheim.txt"), "geheim");
    EXPECT_EQ(log.warnings().size(), 2u);
}

TEST_F(ImportTest, AFolderSwappedForALinkAfterTheCheckIsStillRefused) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    const fs::path outside = tmp.path() / "draussen";
    write_bytes(outside / "x.pdf", "geheim");
    put("sub/x.pdf", "harmlos");
    ImportOptions o = options();
    o.spool.before_open = [&](const fs::path&) {
        // Between the check and the open, the device's folder becomes a link to elsewhere.
        fs::rename(import_dir / "sub", tmp.path() / "sub-weg");
        test_support::create_symlink(outside, import_dir / "sub");
    };
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "sub\\x.pdf"}});
    auto out = import(file, Answer::Stored, false, GdtCharset::Cp437, o);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->attachments.empty());
    EXPECT_EQ(out.result->notes,
              (std::vector<std::string>{"Anhang abgelehnt (ungültiger Pfad – Traversal-Schutz): sub\\x.pdf"}));
}

// ---------------------------------------------------------------------------------------------
// Fault: oversized files are refused before they are read

void make_sparse(const fs::path& p, std::uint64_t size) {
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, size);
}

TEST_F(ImportTest, AResultFileAboveTheLimitIsMovedAsideUnread) {
    make_sparse(import_dir / "RIESIG.GDT", kMaxFileBytes + 1);
    EXPECT_EQ(import(import_dir / "RIESIG.GDT", Answer::ClosedBeforeSend).outcome, ImportOutcome::Failed);
    EXPECT_EQ(fs::file_size(import_dir / "fehlgeschlagen/RIESIG.GDT"), kMaxFileBytes + 1);
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0].message,
              "GDT-Datei konnte nicht gelesen werden: Datei zu groß: 268435457 Bytes (erlaubt sind höchstens 256 MiB)");
}

TEST_F(ImportTest, AnAttachmentAboveTheLimitIsLeftOutWithANote) {
    make_sparse(import_dir / "gross.bin", kMaxFileBytes + 1);
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {8410, "A"}, {6305, "gross.bin"}});
    auto out = import(file, Answer::Stored, /*debug_archive=*/false);
    ASSERT_EQ(out.outcome, ImportOutcome::Delivered);
    EXPECT_TRUE(out.result->attachments.empty());
    EXPECT_EQ(out.result->notes,
              (std::vector<std::string>{"Anhang zu groß (mehr als 256 MiB), nicht übernommen: gross.bin"}));
    ASSERT_EQ(log.warnings().size(), 1u);
    EXPECT_EQ(log.warnings()[0].message, "Anhang-Datei zu groß, wird übersprungen");
    EXPECT_EQ(log.warnings()[0].field("datei"), "gross.bin");
    // Not taken, so not disposed of.
    EXPECT_TRUE(fs::exists(import_dir / "gross.bin"));
    EXPECT_FALSE(fs::exists(spool_dir / out.result->result_id.to_string() / "gross.bin"));
}

TEST_F(ImportTest, TheLimitItselfIsStillAccepted) {
    const std::string bytes = gdt_bytes({{8000, "6310"}, {6305, "a.bin"}}, GdtCharset::Cp437);
    put("a.bin", std::string(64, 'a'));
    ImportOptions o = options();
    o.max_file_bytes = bytes.size();
    o.spool.max_bytes = 64;
    EXPECT_EQ(import(put("GENAU.GDT", bytes), Answer::Stored, false, GdtCharset::Cp437, o).outcome,
              ImportOutcome::Delivered);

    o.max_file_bytes = bytes.size() - 1;
    EXPECT_EQ(import(put("EINS.GDT", bytes), Answer::Stored, false, GdtCharset::Cp437, o).outcome,
              ImportOutcome::Failed);
    EXPECT_TRUE(log.has("GDT-Datei konnte nicht gelesen werden: Datei zu groß: "));

    put("a.bin", std::string(65, 'a'));
    o.max_file_bytes = kMaxFileBytes;
    auto out = import(put("ZWEI.GDT", bytes), Answer::Stored, false, GdtCharset::Cp437, o);
    ASSERT_TRUE(out.result);
    EXPECT_EQ(out.result->notes,
              (std::vector<std::string>{"Anhang zu groß (mehr als 64 Bytes), nicht übernommen: a.bin"}));
}

// ---------------------------------------------------------------------------------------------
// Disposal operations on their own

TEST_F(ImportTest, DisposalFailuresAreWarnedAndLeaveTheFile) {
    archive_or_delete(import_dir / "gibtsnicht.gdt", import_dir, false);
    // "archiv" taken by a file: the folder cannot be made, the file stays.
    put("archiv", "im Weg");
    const fs::path f = put("X.GDT", "x");
    archive_or_delete(f, import_dir, true);
    EXPECT_TRUE(fs::exists(f));
    // The same for "fehlgeschlagen".
    put("fehlgeschlagen", "im Weg");
    move_to_failed(f);
    EXPECT_TRUE(fs::exists(f));

    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 3u);
    EXPECT_TRUE(w[0].message.starts_with("Quelldatei konnte nicht gelöscht werden: ")) << w[0].message;
    EXPECT_TRUE(w[1].message.starts_with("archiv/-Verzeichnis konnte nicht angelegt werden: ")) << w[1].message;
    EXPECT_TRUE(w[2].message.starts_with("Datei konnte nicht nach fehlgeschlagen/ verschoben werden: "))
        << w[2].message;
    for (const auto& line : w) EXPECT_EQ(line.target, "proxy_core::connectors::gdt");
}

TEST_F(ImportTest, MoveToFailedUsesAFreeNameBesideTheFile) {
    put("sub/fehlgeschlagen/B.GDT", "alt");
    const fs::path f = put("sub/B.GDT", "neu");
    const util::ManualClock at_99ms{util::Clock::WallTime(std::chrono::milliseconds(99))};
    move_to_failed(f, fsutil::FreeNameOptions{&at_99ms, {}});
    EXPECT_EQ(read_bytes(import_dir / "sub/fehlgeschlagen/B.GDT"), "alt");
    EXPECT_EQ(read_bytes(import_dir / "sub/fehlgeschlagen/B_99_0.GDT"), "neu");
}

TEST_F(ImportTest, AFolderSwappedForALinkBeforeDisposalLeavesTheOutsideFileAlone) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    for (bool debug_archive : {false, true}) {
        SCOPED_TRACE(debug_archive);
        const test_support::TempDir outside_tmp{"gdt-outside"};
        const fs::path outside = outside_tmp.path();
        write_bytes(outside / "bild.pdf", "fremd");
        put("sub/bild.pdf", "bild");
        const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "sub\\bild.pdf"}});
        // The engine takes the result; before it answers, the device's folder becomes a link.
        auto [tx, rx] = async::make_mailbox<DeviceResult>(4);
        auto task = async::spawn(rt.executor(), process_result_file(file, import_dir, spool_dir, "d", GdtCharset::Cp437,
                                                                    debug_archive, tx, options()));
        auto got = rt.run(
            [](async::Receiver<DeviceResult>& r) -> asio::awaitable<std::expected<DeviceResult, async::AsyncError>> {
                co_return co_await r.receive();
            }(rx));
        ASSERT_TRUE(got);
        ASSERT_EQ(got->attachments.size(), 1u);
        fs::rename(import_dir / "sub", tmp.path() / "sub-weg");
        test_support::create_symlink(outside, import_dir / "sub");
        got->ack.stored();
        ASSERT_TRUE(task.join_blocking(kPatience));
        EXPECT_EQ(task.take_value(), ImportOutcome::Delivered);

        EXPECT_EQ(read_bytes(outside / "bild.pdf"), "fremd");
        EXPECT_EQ(names_in(outside), (std::vector<std::string>{"bild.pdf"}));
        EXPECT_FALSE(fs::exists(file));  // the result file itself lies in the import directory
        const auto w = log.warnings();
        ASSERT_EQ(w.size(), 1u);
        EXPECT_EQ(w[0].message, std::string(debug_archive ? "Datei konnte nicht nach archiv/ verschoben werden: "
                                                          : "Quelldatei konnte nicht gelöscht werden: ") +
                                    "liegt nicht im Import-Verzeichnis");
        if (debug_archive) {
            EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"R.GDT"}));
        }
        fs::remove(import_dir / "sub");
        fs::remove_all(tmp.path() / "sub-weg");
        fs::remove_all(import_dir / "archiv");
        log.clear();
    }
}

TEST_F(ImportTest, DisposalThroughALinkThatStaysInsideOrOfAFileNamedElsewhereWorks) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    // A link to a folder inside the import directory is fine: the file really is inside.
    put("echt/bild.pdf", "bild");
    test_support::create_symlink(import_dir / "echt", import_dir / "kurz");
    archive_or_delete(import_dir / "kurz/bild.pdf", import_dir, true);
    EXPECT_EQ(names_in(import_dir / "archiv"), (std::vector<std::string>{"bild.pdf"}));
    EXPECT_FALSE(fs::exists(import_dir / "echt/bild.pdf"));
    // So is an import directory given with a trailing separator or a relative step.
    put("c.pdf", "c");
    archive_or_delete(import_dir / "c.pdf", fs::path(import_dir.string() + "/"), false);
    EXPECT_FALSE(fs::exists(import_dir / "c.pdf"));
    put("d.pdf", "d");
    archive_or_delete(import_dir / "d.pdf", import_dir / "echt" / "..", false);
    EXPECT_FALSE(fs::exists(import_dir / "d.pdf"));
    // A file the caller names outside the import directory is taken as named.
    write_bytes(tmp.path() / "woanders.gdt", "w");
    archive_or_delete(tmp.path() / "woanders.gdt", import_dir, true);
    EXPECT_FALSE(fs::exists(tmp.path() / "woanders.gdt"));
    EXPECT_TRUE(fs::exists(import_dir / "archiv/woanders.gdt"));
    EXPECT_TRUE(log.warnings().empty());
}

TEST_F(ImportTest, TheDisposalOperationsOnTheirOwnWriteOutsideAnySpan) {
    archive_or_delete(import_dir / "gibtsnicht.gdt", import_dir, false);
    move_to_failed(import_dir / "gibtsnicht.gdt");
    const auto w = log.warnings();
    ASSERT_EQ(w.size(), 2u);
    EXPECT_EQ(w[0].message, "Quelldatei konnte nicht gelöscht werden: No such file or directory");
    EXPECT_EQ(w[1].message,
              "Datei konnte nicht nach fehlgeschlagen/ verschoben werden: Datei oder Verzeichnis nicht gefunden");
    EXPECT_EQ(w[0].span, "");  // called on their own, outside an import
    // The failure folder was made all the same.
    EXPECT_TRUE(fs::is_directory(import_dir / "fehlgeschlagen"));
}

TEST(ReadResultFile, ADirectoryGivesTheSystemsText) {
    const test_support::TempDir tmp{"gdt-read"};
    auto read = read_result_file(tmp.path(), kMaxFileBytes);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().reason, "Ist ein Verzeichnis");
    EXPECT_FALSE(read.error().identity.has_value());
}

}  // namespace
