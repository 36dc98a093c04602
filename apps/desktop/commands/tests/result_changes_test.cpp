// Discarding results and sending their refused attachments again, on seeded queue.sqlite files.
#include <filesystem>

#include "test_support/platform.hpp"
#include "result_fixture.hpp"

namespace velmor_daveziz_lib::commands::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The canonical spelling, as stored in the row. Tests also pass this id in braces, or in upper
// case without hyphens, and must reach the same row.
constexpr const char* kId = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";

class ResultChanges : public ResultFixture {
protected:
    // Builds a complete SQL literal, a JSON array within single quotes, ready to be joined into
    // the values of insert_result. The paths must therefore contain no single quote.
    std::string paths_json(const std::vector<fs::path>& paths) {
        json list = json::array();
        for (const auto& p : paths) list.push_back(p.string());
        return "'" + list.dump() + "'";
    }

    std::vector<proxy_core::event_log::EventEntry> activities() { return state->event_log_handle->recent(500); }

    // The slot owns the engine; the returned pointer is for inspection only and is valid until the
    // slot's engine is reset or replaced.
    UploadEngine* run_engine_for(std::vector<std::string> tenants) {
        auto engine = std::make_unique<UploadEngine>(std::move(tenants));
        UploadEngine* raw = engine.get();
        state->engine_slot->engine = std::move(engine);
        return raw;
    }
};

TEST_F(ResultChanges, DiscardDeletesTheRowAndTheResultFolderOnceAndRecordsTheDevice) {
    const fs::path folder = spool() / kId;
    test_support::write_file(folder / "a.pdf", "a");
    test_support::write_file(folder / "b.pdf", "b");
    // A neighbouring folder that must survive, so that removing more than the result's own folder
    // is noticed.
    test_support::write_file(spool() / "other" / "keep.pdf", "k");
    insert_result(kId, "tenant_id, device_id, attachments_json",
                  "'t1', 'labor-7', " + paths_json({folder / "a.pdf", folder / "b.pdf"}));
    const std::string second = "00000000-0000-4000-8000-000000000002";
    insert_result(second);

    // The braced form is accepted and finds the row stored under the plain id.
    EXPECT_EQ(ok("discard_result", {{"resultId", std::string("{") + kId + "}"}}), nullptr);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(fs::exists(spool() / "other" / "keep.pdf"));
    EXPECT_EQ(result_rows(), 1u);
    // Once the row is gone, reading and discarding give the same answer, and the repeated discard
    // must not record an activity: the count of two below covers the two successful calls only.
    EXPECT_EQ(fails("get_result_detail", {{"resultId", kId}}), "Ergebnis nicht gefunden");
    EXPECT_EQ(fails("discard_result", {{"resultId", kId}}), "Ergebnis nicht gefunden");

    // Without an account the activity has no tenant.
    EXPECT_EQ(ok("discard_result", {{"resultId", second}}), nullptr);
    const auto entries = activities();
    ASSERT_EQ(entries.size(), 2u);
    // Entries come oldest first here, so index 0 belongs to the discard of the result with an
    // account.
    EXPECT_EQ(entries[0].code, "result_discarded_manually");
    EXPECT_EQ(entries[0].level, proxy_core::event_log::EventLevel::Info);
    EXPECT_EQ(entries[0].message, "Ergebnis verworfen (Gerät labor-7)");
    EXPECT_EQ(entries[0].tenant_id, std::optional<std::string>("t1"));
    EXPECT_EQ(entries[1].message, "Ergebnis verworfen (Gerät dev-1)");
    EXPECT_EQ(entries[1].tenant_id, std::nullopt);
}

TEST_F(ResultChanges, DiscardRemovesNothingOutsideTheRealSpoolDirectory) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    const std::string linked = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    const std::string nearby = "11111111-2222-4333-8444-555555555555";
    const fs::path practice = dir / "praxis";
    // A folder elsewhere that is merely called "spool", holding a folder named like a result.
    const fs::path look_alike = practice / "spool" / kId;
    test_support::write_file(look_alike / "a.pdf", "fremd");
    // A link in the spool directory, named like a result, leading out of it.
    test_support::write_file(practice / "befunde" / "b.pdf", "fremd");
    fs::create_directories(spool());
    test_support::create_directory_symlink(practice / "befunde", spool() / linked);
    // A path that names the spool directory but steps out of it again.
    test_support::write_file(practice / nearby / "c.pdf", "fremd");

    // Each path catches a different shortcut: trusting a parent folder named "spool", following a
    // link inside the real one, or comparing paths as text without resolving "..".
    insert_result(kId, "attachments_json",
                  paths_json({look_alike / "a.pdf", spool() / linked / "b.pdf",
                              spool() / ".." / ".." / "praxis" / nearby / "c.pdf"}));
    // Paths outside the spool directory do not make the call fail. They are left alone, while the
    // row is still deleted and a single activity recorded.
    EXPECT_EQ(ok("discard_result", {{"resultId", kId}}), nullptr);

    EXPECT_EQ(test_support::read_file(look_alike / "a.pdf"), "fremd");
    EXPECT_EQ(test_support::read_file(practice / "befunde" / "b.pdf"), "fremd");
    EXPECT_EQ(test_support::read_file(practice / nearby / "c.pdf"), "fremd");
    // The link was the result's folder entry inside the spool: it goes as a link, nothing behind it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(spool() / linked)));
    EXPECT_EQ(result_rows(), 0u);
    EXPECT_EQ(codes(), std::vector<std::string>{"result_discarded_manually"});
}

// Triggers stand in for a competing upload and for a database error, since both must strike
// between reading the row and deleting it. RAISE(IGNORE) skips the delete without an error, so no
// row is affected; RAISE(ABORT) makes the statement itself fail.
TEST_F(ResultChanges, DiscardThatDeletesNothingKeepsRowFilesAndSaysWhy) {
    struct Case {
        std::string name;
        std::string uploaded_at;  // SQL literal
        std::string trigger;      // planted before the call; empty for none
        std::string text;         // exact, or the prefix of a queue error
        bool logged;
    };
    const std::vector<Case> cases = {
        {"uploaded", "1700000000", "", "Ergebnis ist bereits hochgeladen", false},
        // The row is read as pending, but the delete finds it gone (uploaded meanwhile).
        {"raced", "NULL", "CREATE TRIGGER keep BEFORE DELETE ON results BEGIN SELECT RAISE(IGNORE); END",
         "Ergebnis liegt nicht mehr vor", false},
        {"refused", "NULL", "CREATE TRIGGER keep BEFORE DELETE ON results BEGIN SELECT RAISE(ABORT, 'gesperrt'); END",
         "SQLite-Fehler: ", true},
    };
    const fs::path folder = spool() / kId;
    for (const auto& c : cases) {
        // The trigger has to go first: left in place, it would also stop this DELETE, and the next
        // insert would meet the old row. In the first round there is no database yet.
        if (fs::exists(queue_path())) sql("DROP TRIGGER IF EXISTS keep; DELETE FROM results");
        test_support::write_file(folder / "a.pdf", "a");
        insert_result(kId, "uploaded_at, attachments_json", c.uploaded_at + ", " + paths_json({folder / "a.pdf"}));
        if (!c.trigger.empty()) sql(c.trigger);

        // Capturing starts after the preparation, so that only lines from the discard are counted.
        proxy_core::log::CaptureLogs logs;
        const std::string text = fails("discard_result", {{"resultId", kId}});
        // A prefix is compared because the rest of a queue error is SQLite's own wording.
        EXPECT_TRUE(text.starts_with(c.text)) << c.name << ": " << text;
        EXPECT_EQ(result_rows(), 1u) << c.name;
        // The files may go only after the row's deletion has succeeded; otherwise a failed discard
        // would leave a row that lists missing attachments.
        EXPECT_TRUE(fs::exists(folder / "a.pdf")) << c.name;
        const auto lines = core_lines(logs);
        // Refusals that are part of normal use write no log line; only the database error does.
        ASSERT_EQ(lines.size(), c.logged ? 1u : 0u) << c.name;
        if (c.logged) {
            EXPECT_EQ(lines[0].message, "Verwerfen fehlgeschlagen: " + text);
        }
    }
    // An activity stands for a completed discard, so none of the three cases may leave one.
    EXPECT_TRUE(codes().empty());
}

// Each call gets one step further. Without a database even a malformed id is answered with "nicht
// gefunden"; with a file present the id is checked; only a valid id leads to opening it.
TEST_F(ResultChanges, DiscardChecksForTheDatabaseThenTheIdThenOpensIt) {
    EXPECT_EQ(fails("discard_result", {{"resultId", "keine-uuid"}}), "Ergebnis nicht gefunden");
    // These bytes are no SQLite database, yet the malformed id is still reported first, which
    // shows that the file has not been opened by then.
    test_support::write_file(queue_path(), std::string(4096, 'x'));
    EXPECT_EQ(fails("discard_result", {{"resultId", "keine-uuid"}}), "Ungültige Ergebnis-ID");
    proxy_core::log::CaptureLogs logs;
    const std::string text = fails("discard_result", {{"resultId", kId}});
    EXPECT_TRUE(text.starts_with("SQLite-Fehler: ")) << text;
    const auto lines = core_lines(logs);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, proxy_core::log::Level::Error);
    // The log line carries the same text the caller received, behind a prefix naming the step that
    // failed.
    EXPECT_EQ(lines[0].message, "Verwerfen: Warteschlange konnte nicht geöffnet werden: " + text);
}

// In every case the call must fail with its own text, leave the engine's queue empty and record no
// activity.
TEST_F(ResultChanges, ResendingIsRefusedUnlessARetryableAttachmentCanBeQueued) {
    const std::string retryable = R"('[{"file":"a.pdf","reason":"zu groß","retryable":true}]')";
    struct Case {
        std::string name;
        std::string columns;
        std::string values;
        bool engine;
        std::string text;
    };
    // Each row lacks just one condition. The last two share a message: with no engine in the slot
    // there is nobody to ask, and an engine running only "t1" turns down "t9" because queue_upload
    // returns false.
    const std::vector<Case> cases = {
        {"no account", "skipped_files_json", retryable, true, "Ergebnis gehört zu keinem Account"},
        {"nothing skipped", "tenant_id", "'t1'", true, "Für dieses Ergebnis steht kein Anhang zum erneuten Senden an"},
        {"none retryable", "tenant_id, skipped_files_json",
         R"('t1', '[{"file":"a.pdf","reason":"Typ","retryable":false}]')", true,
         "Für dieses Ergebnis steht kein Anhang zum erneuten Senden an"},
        {"unreadable list", "tenant_id, skipped_files_json", "'t1', 'kaputt'", true,
         "Für dieses Ergebnis steht kein Anhang zum erneuten Senden an"},
        {"engine stopped", "tenant_id, skipped_files_json", "'t1', " + retryable, false,
         "Der Account dieses Ergebnisses ist gerade nicht verbunden"},
        {"account without worker", "tenant_id, skipped_files_json", "'t9', " + retryable, true,
         "Der Account dieses Ergebnisses ist gerade nicht verbunden"},
    };
    // Asked before create_queue, so a missing database reads as a missing result; the malformed id
    // is noticed only once the database exists.
    EXPECT_EQ(fails("retry_result_attachments", {{"resultId", kId}}), "Ergebnis nicht gefunden");
    create_queue();
    EXPECT_EQ(fails("retry_result_attachments", {{"resultId", "keine-uuid"}}), "Ungültige Ergebnis-ID");
    for (const auto& c : cases) {
        sql("DELETE FROM results");
        insert_result(kId, c.columns, c.values);
        UploadEngine* engine = c.engine ? run_engine_for({"t1"}) : nullptr;
        EXPECT_EQ(fails("retry_result_attachments", {{"resultId", kId}}), c.text) << c.name;
        if (engine) {
            EXPECT_TRUE(engine->queued().empty()) << c.name;
        }
        // Emptying the slot keeps one case's engine from serving the next, above all the case that
        // needs none. It also ends the life of `engine`, which is why the queue is inspected
        // first.
        state->engine_slot->engine.reset();
    }
    EXPECT_TRUE(codes().empty());
}

// One retryable entry is enough, even beside one that is not.
TEST_F(ResultChanges, ResendingHandsTheResultToItsAccountsWorkerAndChangesNothingStored) {
    insert_result(
        kId, "tenant_id, skipped_files_json",
        R"('t1', '[{"file":"a.pdf","reason":"Typ","retryable":false},{"file":"b.pdf","reason":"Zeit","retryable":true}]')");
    // The result's account is deliberately not the first, so handing the result to whichever
    // worker comes first would fail the test.
    UploadEngine* engine = run_engine_for({"t0", "t1"});
    // Taken before the call and compared at the end: queuing alone must not alter what the list
    // shows.
    const json before = ok("list_results", {{"limit", 5}});

    EXPECT_EQ(ok("retry_result_attachments", {{"resultId", "6F1C2A8E3B7D4C599E210A4B5C6D7E8F"}}), nullptr);
    // The worker receives the id in canonical form, although the call spelled it in upper case
    // without hyphens, and receives it exactly once.
    EXPECT_EQ(engine->queued(), (std::vector<std::pair<std::string, std::string>>{{"t1", kId}}));
    const auto entries = activities();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].code, "result_attachments_retried");
    EXPECT_EQ(entries[0].level, proxy_core::event_log::EventLevel::Info);
    EXPECT_EQ(entries[0].message, "Nicht übernommene Anhänge eines Ergebnisses erneut geschickt");
    EXPECT_EQ(entries[0].tenant_id, std::optional<std::string>("t1"));
    EXPECT_EQ(ok("list_results", {{"limit", 5}}), before);
}

}  // namespace
}  // namespace velmor_daveziz_lib::commands::testing
