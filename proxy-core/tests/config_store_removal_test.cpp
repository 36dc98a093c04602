/*
 * Exercises the deletion paths of the configuration store against real files in a temporary
 * directory and an in-memory keyring: forgetting one tenant, dropping only its tokens, deleting a
 * stored attachment, and resetting all local data. The fixture seeds a config file and token sets,
 * and each test then calls one of these operations and inspects what is left on disk, in the
 * keyring and in the queue. The multi-step operations run in a fixed order and stop at the first
 * error, so several tests inject a failure and check that earlier steps stay done and later ones
 * did not run. The attachment tests settle which paths count as inside the spool directory,
 * including paths that pass through symbolic links.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cwctype>
#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "test_support/platform.hpp"
#include "proxy_core/token_store/token_store.hpp"
#include "proxy_core/config_store/removal.hpp"
#include "proxy_core/platform/memory_credential_store.hpp"
#include "proxy_core/queue/queue.hpp"
#include "proxy_core/records/result.hpp"
#include "test_support/queue_fixture.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace cs = proxy_core::config_store;
namespace fs = std::filesystem;
using cs::ConfigFile;
using cs::ConfigStore;
using cs::ResetError;
using proxy_core::token_store::TokenStore;
using proxy_core::platform::CredentialError;
using proxy_core::platform::MemoryCredentialStore;
using proxy_core::records::TenantRecord;
using proxy_core::records::TokenSet;
using proxy_core::util::Uuid;
using Op = MemoryCredentialStore::Operation;
using ::testing::StartsWith;

// The service name under which the tests peek at keyring entries directly. It has to match the one
// the stores use, because under any other name a comparison with nullopt would hold without
// proving anything.
constexpr const char* kService = "velmor-connect";

// An empty company leaves company_uuid at its default instead of assigning an empty string, so
// tenant("t2") yields a record that was given no company.
TenantRecord tenant(std::string id, std::string company = "") {
    TenantRecord t;
    t.tenant_id = std::move(id);
    if (!company.empty()) t.company_uuid = std::move(company);
    return t;
}

// Members are initialised in declaration order, which matters here: dir must exist before the
// paths built from it, and keyring before the store and the token store that share it. Because
// both share one keyring, a fault injected there can hit either, and tests narrow it by entry
// name, such as "config-key" or "token-set". The fixture writes only the config file and the
// tokens; spool, archive and queue database do not exist until a test creates them.
class CleanupTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    std::shared_ptr<MemoryCredentialStore> keyring = std::make_shared<MemoryCredentialStore>();
    std::shared_ptr<ConfigStore> store = ConfigStore::with_keyring(dir / "config.bin", keyring);
    TokenStore tokens{keyring};
    fs::path spool = dir / "spool";
    fs::path archive = dir / "archiv";
    fs::path queue_path = dir / "queue.sqlite";

    void SetUp() override {
        ConfigFile c = proxy_core::records::starting_config();
        proxy_core::records::DeviceConfig d;
        d.id = "dev";
        d.name = "Gerät";
        d.connector = "gdt";
        d.shared_with = {"company-a"};
        c.devices.push_back(d);
        // The id t1 appears twice on purpose, once with a company and once without, so that
        // removing t1 has to drop every matching record and not just the first.
        c.tenants = {tenant("t1", "company-a"), tenant("t2"), tenant("t1")};
        ASSERT_TRUE(cs::write_file(*store, c));
        ASSERT_TRUE(tokens.upsert_binding("t1", TokenSet{"a1", "r1", 1, std::nullopt}));
        ASSERT_TRUE(tokens.upsert_binding("t2", TokenSet{"a2", "r2", 1, std::nullopt}));
    }

    // A stored result of `tenant_id` with one attachment in its spool folder; answers the file.
    fs::path stored_result(test_support::QueueFixture& q, const std::string& tenant_id) {
        // One id serves as both the row id and the folder name. The UUID name directly below the
        // spool is what later lets the whole folder be deleted instead of the single file.
        const Uuid id = Uuid::new_v4();
        const fs::path file = spool / id.to_string() / "befund.pdf";
        test_support::write_file(file, "pdf");
        q.result({.tenant = tenant_id,
                  .attachments = *proxy_core::records::write_attachment_paths(std::vector<fs::path>{file}),
                  .created_at = 100,
                  .id = id});
        return file;
    }

    // Reads the ids back through the store, in file order and with duplicates kept, so callers can
    // compare the exact sequence. It uses EXPECT because the ASSERT macros need a function that
    // returns void.
    std::vector<std::string> tenant_ids() {
        auto c = cs::load(*store);
        EXPECT_TRUE(c) << c.error().display();
        std::vector<std::string> ids;
        for (const auto& t : c->tenants) ids.push_back(t.tenant_id);
        return ids;
    }
};

// Runs the removal against a real queue with one result for each tenant. The t2 row, file, record
// and tokens act as the control: each check that something of t1 is gone has a counterpart showing
// that t2 kept it.
TEST_F(CleanupTest, RemoveTenantForgetsRowsFilesRecordsAndTokensOfThatAccountOnly) {
    test_support::QueueFixture q(queue_path);
    ASSERT_TRUE(q.queue());
    const fs::path mine = stored_result(q, "t1");
    const fs::path theirs = stored_result(q, "t2");

    ASSERT_TRUE(cs::remove_tenant(*q, *store, tokens, "t1"));

    EXPECT_FALSE(fs::exists(mine.parent_path()));
    EXPECT_TRUE(fs::exists(theirs));
    EXPECT_EQ(tenant_ids(), std::vector<std::string>{"t2"}) << "both records of t1 are gone";
    auto c = cs::load(*store);
    ASSERT_EQ(c->devices.size(), 1u);
    // The device still lists company-a although the only record naming that company was just
    // removed. Removing a tenant does not tidy up device sharing.
    EXPECT_EQ(c->devices[0].shared_with, std::vector<std::string>{"company-a"}) << "devices are not touched";
    EXPECT_EQ(tokens.tokens_for("t1"), std::nullopt);
    EXPECT_TRUE(tokens.tokens_for("t2"));
    auto left = q->pending_results_for_tenant("t1");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
    auto kept = q->pending_results_for_tenant("t2");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size(), 1u);
}

TEST_F(CleanupTest, RemoveTenantOfAnUnknownIdStillRewritesTheFileAndCallsTheTokenStore) {
    const std::string before = test_support::read_file(store->path());
    const auto sets_before = keyring->calls().set;
    // This callable takes the place of the queue and reports no attachment paths, which leaves the
    // config rewrite and the token step as the only visible effects.
    const cs::TenantPurge purge = [](std::string_view) -> std::expected<std::vector<fs::path>, std::string> {
        return std::vector<fs::path>{};
    };
    ASSERT_TRUE(cs::remove_tenant(purge, *store, tokens, "nobody"));
    EXPECT_NE(test_support::read_file(store->path()), before) << "written again under a new nonce";
    // The rise is exactly one. The config file was rewritten too, but with the key already in the
    // keyring, so that step adds no Set call of its own.
    EXPECT_EQ(keyring->calls().set, sets_before + 1) << "the token document was written back";
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into several macro arguments. The one-element lists elsewhere do without them.
    EXPECT_EQ(tenant_ids(), (std::vector<std::string>{"t1", "t2", "t1"}));
}

// Fails the three steps one after another in the order they run: queue purge, config rewrite,
// token removal. The error kind tells which step failed, and the state left behind shows that
// nothing is rolled back. The cases share one fixture and depend on their order, since the last
// one really removes the t1 records.
TEST_F(CleanupTest, RemoveTenantStopsAtTheFirstFailingStep) {
    const std::string before = test_support::read_file(store->path());
    bool purged = false;
    const cs::TenantPurge failing = [](std::string_view) -> std::expected<std::vector<fs::path>, std::string> {
        return std::unexpected(std::string("SQLite-Fehler: database is locked"));
    };
    const cs::TenantPurge ok = [&](std::string_view) -> std::expected<std::vector<fs::path>, std::string> {
        purged = true;
        return std::vector<fs::path>{};
    };

    auto q = cs::remove_tenant(failing, *store, tokens, "t1");
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), ResetError::Kind::Queue);
    // The comparison looks at the kind alone: it holds although the error also carries the SQLite
    // text checked below.
    EXPECT_EQ(q.error(), ResetError::Queue);
    EXPECT_FALSE(q.error() == ResetError::Config);
    static_assert(!std::is_convertible_v<ResetError::Kind, ResetError>, "every kind carries a text or path");
    EXPECT_EQ(q.error().display(), "Warteschlangen-Fehler: SQLite-Fehler: database is locked");
    EXPECT_EQ(test_support::read_file(store->path()), before);
    EXPECT_TRUE(tokens.tokens_for("t1"));

    // The configuration cannot be read: the tokens stay.
    keyring->fail(Op::Get, CredentialError::locked(), "config-key");
    auto c = cs::remove_tenant(ok, *store, tokens, "t1");
    keyring->clear_failures();
    ASSERT_FALSE(c);
    EXPECT_TRUE(purged);
    EXPECT_EQ(c.error().kind(), ResetError::Kind::Config);
    EXPECT_THAT(c.error().display(), StartsWith("Konfigurationsfehler: Schlüsselfehler: Schlüsselbund-Fehler: "));
    EXPECT_EQ(test_support::read_file(store->path()), before);
    EXPECT_TRUE(tokens.tokens_for("t1"));

    // The token store fails last: the record is already gone.
    keyring->fail(Op::Set, CredentialError::access_denied("nein"), "token-set");
    auto t = cs::remove_tenant(ok, *store, tokens, "t1");
    keyring->clear_failures();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().kind(), ResetError::Kind::Token);
    EXPECT_THAT(t.error().display(),
                StartsWith("Token-Fehler: Token konnte nicht im Schlüsselbund gespeichert werden: "));
    EXPECT_EQ(tenant_ids(), std::vector<std::string>{"t2"});
}

TEST_F(CleanupTest, PurgeTokensOnlyKeepsTheRecordAndTheQueue) {
    ASSERT_TRUE(cs::purge_tokens_only(tokens, "t1"));
    EXPECT_EQ(tokens.tokens_for("t1"), std::nullopt);
    EXPECT_TRUE(tokens.tokens_for("t2"));
    EXPECT_EQ(tenant_ids(), (std::vector<std::string>{"t1", "t2", "t1"}));

    // Locks the whole keyring instead of one entry. The message is the one for a failed read,
    // which shows that the token document is read before anything is written back.
    keyring->set_locked(true);
    auto r = cs::purge_tokens_only(tokens, "t2");
    keyring->set_locked(false);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().display(), StartsWith("Token-Fehler: Schlüsselbund konnte nicht gelesen werden: "));
}

// The folder name decides how much goes. If it parses as a UUID, the folder is removed with all
// its contents; otherwise only the named file goes and its siblings stay. The first list holds the
// accepted spellings: hyphenated, 32 plain hex digits, braced, upper case and, off Windows, a
// lower-case urn:uuid: prefix.
TEST_F(CleanupTest, RemoveResultPathRemovesAUuidFolderWholeAndOtherwiseOnlyTheFile) {
    const std::string id = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";
    std::vector<std::string> forms = {
        id,
        "6f1c2a8e3b7d4c599e210a4b5c6d7e8f",
        "{" + id + "}",
        "6F1C2A8E-3B7D-4C59-9E21-0A4B5C6D7E8F",
    };
#ifndef _WIN32
    // Windows names hold no colon.
    forms.push_back("urn:uuid:" + id);
#endif
    for (const auto& name : forms) {
        const fs::path file = spool / name / "a.pdf";
        test_support::write_file(file, "x");
        // A file in a subfolder proves that the removal is recursive and not limited to files
        // lying next to the attachment.
        test_support::write_file(spool / name / "sub" / "b.txt", "y");
        cs::remove_result_path(file, spool);
        EXPECT_FALSE(fs::exists(spool / name)) << name;
        EXPECT_TRUE(fs::exists(spool)) << name;
    }

    // Near misses must fall back to single-file removal: an opening brace without its partner, a
    // truncated id, an upper-case URN prefix and a trailing space. Accepting one of them would
    // take other.pdf along as well.
    std::vector<std::string> not_uuids = {"result-folder", "{" + id, "6f1c2a8e-3b7d"};
#ifndef _WIN32
    // Windows names hold no colon and end in no space.
    not_uuids.push_back("URN:UUID:" + id);
    not_uuids.push_back(id + " ");
#endif
    for (const auto& name : not_uuids) {
        const fs::path file = spool / name / "a.pdf";
        test_support::write_file(file, "x");
        test_support::write_file(spool / name / "other.pdf", "y");
        cs::remove_result_path(file, spool);
        EXPECT_FALSE(fs::exists(file)) << name;
        EXPECT_TRUE(fs::exists(spool / name / "other.pdf")) << name;
    }

    // Directly inside the spool directory: only the file.
    test_support::write_file(spool / "lose.pdf", "x");
    test_support::write_file(spool / "keep.pdf", "y");
    cs::remove_result_path(spool / "lose.pdf", spool);
    EXPECT_FALSE(fs::exists(spool / "lose.pdf"));
    EXPECT_TRUE(fs::exists(spool / "keep.pdf"));

    // Missing paths and a bare name are harmless.
    cs::remove_result_path(spool / id / "gone.pdf", spool);
    cs::remove_result_path("no-such-file-here.pdf", spool);
    // An empty path must not be resolved to the spool or the working directory. The surviving
    // keep.pdf shows that the spool was left alone.
    cs::remove_result_path({}, spool);
    EXPECT_TRUE(fs::exists(spool / "keep.pdf"));
}

TEST_F(CleanupTest, RemoveResultPathTakesAWholeFolderOnlyFromTheSpoolDirectory) {
    const std::string id = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";
    // A stored path that points at a UUID-named folder elsewhere: nothing there goes, not even the
    // one file.
    const fs::path elsewhere = dir / "praxis" / id;
    test_support::write_file(elsewhere / "a.pdf", "x");
    test_support::write_file(elsewhere / "other.pdf", "keep");
    cs::remove_result_path(elsewhere / "a.pdf", spool);
    EXPECT_TRUE(fs::exists(elsewhere / "a.pdf"));
    EXPECT_TRUE(fs::exists(elsewhere / "other.pdf"));

    // The folder must be the spool directory's direct child to go whole.
    const fs::path nested = spool / "sub" / id;
    test_support::write_file(nested / "c.pdf", "x");
    test_support::write_file(nested / "other.pdf", "keep");
    cs::remove_result_path(nested / "c.pdf", spool);
    EXPECT_TRUE(fs::exists(nested / "other.pdf"));

    test_support::write_file(spool / id / "d.pdf", "x");
    test_support::write_file(spool / id / "e.pdf", "y");
    // The "." component does not change which folder is meant. The path still counts as a direct
    // child of the spool, and e.pdf goes together with d.pdf.
    cs::remove_result_path(spool / "." / id / "d.pdf", spool);
    EXPECT_FALSE(fs::exists(spool / id));
}

// The cases build on each other: the first removes spool/id, which frees that name for the link
// created in the second. The content of patient.gdt is read again after each link case, because
// the target could be lost while the link itself looks correctly handled.
TEST_F(CleanupTest, RemoveResultPathNeverFollowsSymbolicLinks) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    const fs::path outside = dir / "practice-data";
    test_support::write_file(outside / "patient.gdt", "keep me");
    const std::string id = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";

    // A link inside the result folder goes, its target stays.
    fs::create_directories(spool / id);
    test_support::write_file(spool / id / "a.pdf", "x");
    test_support::create_directory_symlink(outside, spool / id / "link");
    cs::remove_result_path(spool / id / "a.pdf", spool);
    EXPECT_FALSE(fs::exists(spool / id));
    EXPECT_EQ(test_support::read_file(outside / "patient.gdt"), "keep me");

    // A link named like a result folder: nothing behind it is touched.
    test_support::create_directory_symlink(outside, spool / id);
    // Through the link this path names an existing file, so a plain delete would succeed and
    // remove outside/patient.gdt.
    cs::remove_result_path(spool / id / "patient.gdt", spool);
    EXPECT_EQ(test_support::read_file(outside / "patient.gdt"), "keep me");

    // A link given as the attachment itself: the link goes, not its target.
    test_support::create_symlink(outside / "patient.gdt", spool / "link.pdf");
    cs::remove_result_path(spool / "link.pdf", spool);
    // is_symlink examines the entry itself. fs::exists would follow it and also answer false for a
    // link left behind with its target gone.
    EXPECT_FALSE(fs::is_symlink(spool / "link.pdf"));
    EXPECT_EQ(test_support::read_file(outside / "patient.gdt"), "keep me");

    // A directory given as the attachment is not removed.
    fs::create_directories(spool / "folder" / "x");
    cs::remove_result_path(spool / "folder" / "x", spool);
    EXPECT_TRUE(fs::exists(spool / "folder" / "x"));
}

// Stored paths decide nothing by their text: only what really lies inside the data directory's spool
// directory is removed. Look-alikes and paths through links keep every file.
TEST_F(CleanupTest, RemoveResultPathRefusesSpoolLookAlikesAndPathsThroughLinks) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    const std::string id = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";
    const fs::path outside = dir / "outside";
    test_support::write_file(outside / id / "befund.pdf", "keep");
    test_support::write_file(outside / "befund.pdf", "keep");
    test_support::write_file(dir / "praxis" / "spool" / id / "befund.pdf", "keep");
    fs::create_directories(spool);
    test_support::create_directory_symlink(outside, spool / "via");
    // This link leads back to the data directory itself. So dir/datalink/spool is the real spool,
    // while dir/datalink/outside is the folder that must be kept.
    test_support::create_directory_symlink(dir.path(), dir / "datalink");

    // The entry with ".." begins with the spool's own text: spool/id/.. is the spool, the next ..
    // is the data directory, and the path ends at outside/befund.pdf. Comparing path prefixes as
    // text would wrongly accept it.
    const fs::path refused[] = {
        dir / "praxis" / "spool" / id / "befund.pdf",      // a folder merely named "spool"
        spool / "via" / id / "befund.pdf",                 // a link in the middle
        spool / "via" / "befund.pdf",                      // a link in the middle, one file
        dir / "datalink" / "outside" / id / "befund.pdf",  // a link above, pointing elsewhere
        spool / id / ".." / ".." / "outside" / "befund.pdf",
        outside / "befund.pdf",                            // elsewhere
    };
    for (const auto& p : refused) cs::remove_result_path(p, spool);
    EXPECT_EQ(test_support::read_file(outside / id / "befund.pdf"), "keep");
    EXPECT_EQ(test_support::read_file(outside / "befund.pdf"), "keep");
    EXPECT_EQ(test_support::read_file(dir / "praxis" / "spool" / id / "befund.pdf"), "keep");
    EXPECT_TRUE(fs::is_symlink(spool / "via"));

    // A spool directory configured through a link of the data directory is still the spool, and so
    // is a stored path through that link: both are decided on their final paths.
    test_support::write_file(spool / id / "befund.pdf", "x");
    // Three combinations follow: the link in the stored path, in the spool argument, and in both.
    // The file is written anew before each call because the previous one removed the whole folder.
    cs::remove_result_path(dir / "datalink" / "spool" / id / "befund.pdf", spool);
    EXPECT_FALSE(fs::exists(spool / id));
    test_support::write_file(spool / id / "befund.pdf", "x");
    cs::remove_result_path(spool / id / "befund.pdf", dir / "datalink" / "spool");
    EXPECT_FALSE(fs::exists(spool / id));
    test_support::write_file(spool / id / "befund.pdf", "x");
    cs::remove_result_path(dir / "datalink" / "spool" / id / "befund.pdf", dir / "datalink" / "spool");
    EXPECT_FALSE(fs::exists(spool / id));
}

// A copy stored under another spelling of the spool folder is still in the spool: the folder is
// known by its final path, with letter case ignored where Windows ignores it.
TEST_F(CleanupTest, RemoveResultPathRemovesACopyStoredUnderAnotherSpellingOfTheSpool) {
    const std::string id = "6f1c2a8e-3b7d-4c59-9e21-0a4b5c6d7e8f";
    std::vector<std::pair<std::string, fs::path>> spellings;
#ifdef _WIN32
    // Changes the case of the entire native path, including the temporary directory above the
    // spool, so no component matches letter for letter.
    std::wstring upper = spool.native();
    for (auto& c : upper) c = static_cast<wchar_t>(::towupper(c));
    spellings.emplace_back("upper case", fs::path(upper));
    std::wstring slashes = spool.native();
    for (auto& c : slashes) c = c == L'\\' ? L'/' : c;
    spellings.emplace_back("forward slashes", fs::path(slashes));
#endif
    // Resolves to the spool again: dir/spool/../spool is dir/spool. The loop writes its files
    // before using the spelling, so the folder being stepped through exists.
    spellings.emplace_back("a step back and in", spool / ".." / spool.filename());
    if (test_support::symlinks_supported()) {
        test_support::create_directory_symlink(dir.path(), dir / "datalink");
        spellings.emplace_back("through a link", dir / "datalink" / spool.filename());
    }
    // Files are created under the plain spool path and removed through the other spelling, once as
    // a UUID folder and once as a loose file. The spool directory itself must outlive both.
    for (const auto& [what, spelling] : spellings) {
        test_support::write_file(spool / id / "befund.pdf", "x");
        test_support::write_file(spool / "lose.pdf", "x");
        cs::remove_result_path(spelling / id / "befund.pdf", spool);
        cs::remove_result_path(spelling / "lose.pdf", spool);
        EXPECT_FALSE(fs::exists(spool / id)) << what;
        EXPECT_FALSE(fs::exists(spool / "lose.pdf")) << what;
        EXPECT_TRUE(fs::is_directory(spool)) << what;
    }
}

// Forgetting an account removes its attachments only inside the spool beside config.bin: a stored
// path that points elsewhere keeps its file.
TEST_F(CleanupTest, RemoveTenantDeletesNoAttachmentOutsideTheSpool) {
    test_support::QueueFixture q(queue_path);
    ASSERT_TRUE(q.queue());
    const fs::path inside = stored_result(q, "t1");
    // The parent folder has a UUID name, so only its location keeps it from being deleted whole.
    const fs::path elsewhere = dir / "praxis" / Uuid::new_v4().to_string() / "befund.pdf";
    test_support::write_file(elsewhere, "keep");
    q.result({.tenant = "t1",
              .attachments = *proxy_core::records::write_attachment_paths(std::vector<fs::path>{elsewhere}),
              .created_at = 100});

    // No spool directory is passed in; it is derived from the store, as the last check confirms.
    // An attachment outside it does not make the removal fail.
    ASSERT_TRUE(cs::remove_tenant(*q, *store, tokens, "t1"));
    EXPECT_FALSE(fs::exists(inside.parent_path()));
    EXPECT_EQ(test_support::read_file(elsewhere), "keep");
    EXPECT_EQ(cs::spool_dir_of(*store), spool);
}

TEST_F(CleanupTest, ResetWithNothingPresentSucceedsAndLeavesAnEmptySpool) {
    // Undoes what SetUp wrote. As the queue, spool and archive were never created, each reset step
    // meets an absent target and has to treat that as success. The spool is then created, the
    // archive is not.
    fs::remove(store->path());
    ASSERT_TRUE(tokens.clear());
    auto r = cs::reset_local_data(queue_path, *store, tokens, spool, archive);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(fs::is_directory(spool));
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_FALSE(fs::exists(archive));
}

// The config key is the one keyring entry checked here that must survive a reset. Without it, a
// config file written before the reset could no longer be read, which the end of the test tries
// with a saved image.
TEST_F(CleanupTest, ResetWipesEverythingButTheKeySoOldFilesStillDecrypt) {
    {
        // The inner block ends the queue fixture before the reset deletes the database file it
        // worked on.
        test_support::QueueFixture q(queue_path);
        ASSERT_TRUE(q.queue());
        stored_result(q, "t1");
    }
    // Written by hand because SQLite normally removes its -wal and -shm files when the last
    // connection closes. This way the reset certainly finds them.
    test_support::write_file(dir / "queue.sqlite-wal", "w");
    test_support::write_file(dir / "queue.sqlite-shm", "s");
    test_support::write_file(archive / "2026-01-01" / "EXPORT.GDT", "gdt");
    keyring->put(kService, "installation-token", "old");
    const auto key = keyring->peek(kService, "config-key");
    const std::string old_image = test_support::read_file(store->path());

    auto r = cs::reset_local_data(queue_path, *store, tokens, spool, archive);
    ASSERT_TRUE(r) << r.error().display();
    for (const char* name : {"queue.sqlite", "queue.sqlite-wal", "queue.sqlite-shm", "config.bin", "archiv"}) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(spool));
    EXPECT_TRUE(fs::is_empty(spool));
    EXPECT_EQ(keyring->peek(kService, "token-set"), std::nullopt);
    EXPECT_EQ(keyring->peek(kService, "installation-token"), std::nullopt);
    EXPECT_EQ(keyring->peek(kService, "config-key"), key);

    // A missing config.bin is not an error: loading then yields the starting configuration.
    auto defaults = cs::load(*store);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(*defaults, proxy_core::records::starting_config());
    ASSERT_TRUE(cs::write_file(*store, *defaults));
    EXPECT_EQ(keyring->peek(kService, "config-key"), key) << "the next write uses the same key";
    // Puts the image from before the reset back in place. Reading its three tenants (t1, t2, t1)
    // proves that the kept key still decrypts it.
    test_support::write_file(store->path(), old_image);
    auto old = cs::load(*store);
    ASSERT_TRUE(old) << old.error().display();
    EXPECT_EQ(old->tenants.size(), 3u);
}

// The order under test is queue files, config.bin, tokens, then spool and archive. The failures
// are provoked from the token step backwards, and the first one leaves the tokens in place, so the
// later cases can use them to show that the token step was not reached.
TEST_F(CleanupTest, ResetStopsAtTheFirstFailureAndKeepsWhatFollows) {
    test_support::write_file(queue_path, "db");
    test_support::write_file(spool / "x" / "a.pdf", "x");
    test_support::write_file(archive / "a.gdt", "x");

    keyring->fail(Op::Remove, CredentialError::locked(), "token-set");
    auto r = cs::reset_local_data(queue_path, *store, tokens, spool, archive);
    keyring->clear_failures();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ResetError::Kind::Token);
    EXPECT_THAT(r.error().display(),
                StartsWith("Token-Fehler: Token konnte nicht aus Schlüsselbund entfernt werden: "));
    EXPECT_FALSE(fs::exists(queue_path)) << "earlier steps stay done";
    EXPECT_FALSE(fs::exists(store->path()));
    EXPECT_TRUE(fs::exists(spool / "x" / "a.pdf"));
    EXPECT_TRUE(fs::exists(archive / "a.gdt"));

    // config.bin that cannot be deleted (a non-empty directory in its place).
    fs::create_directories(dir / "config.bin" / "inside");
    auto c = cs::reset_local_data(queue_path, *store, tokens, spool, archive);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind(), ResetError::Kind::Config);
    EXPECT_THAT(c.error().display(), StartsWith("Konfigurationsfehler: I/O-Fehler: "));
    EXPECT_TRUE(tokens.tokens_for("t1")) << "the token step did not run";
    // Clears the first obstacle so that the queue file is the only thing that can fail in the next
    // case.
    fs::remove_all(dir / "config.bin");

    // A queue file that cannot be deleted names its path.
    fs::create_directories(dir / "queue.sqlite-wal" / "inside");
    auto q = cs::reset_local_data(queue_path, *store, tokens, spool, archive);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().kind(), ResetError::Kind::Io);
    EXPECT_EQ(q.error().path(), dir / "queue.sqlite-wal");
    EXPECT_THAT(q.error().display(), StartsWith("I/O-Fehler bei " + (dir / "queue.sqlite-wal").string() + ": "));
    EXPECT_TRUE(tokens.tokens_for("t1"));
}

// A database that is simply absent counts as success, as the empty reset shows. A path whose
// parent is a plain file is different and must surface as an I/O error naming the path.
TEST_F(CleanupTest, ResetReportsPathsItCannotLookAtInsteadOfSkippingThem) {
    // The data directory's queue path runs through a plain file: the database cannot be looked at,
    // so the reset must not report success.
    test_support::write_file(dir / "plain", "x");
    auto r = cs::reset_local_data(dir / "plain" / "queue.sqlite", *store, tokens, spool, archive);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ResetError::Kind::Io);
    EXPECT_EQ(r.error().path(), dir / "plain" / "queue.sqlite");
    EXPECT_TRUE(fs::exists(store->path())) << "nothing after the failing step ran";
}

TEST_F(CleanupTest, ResetRemovesASpoolLinkButNotWhatItPointsTo) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    const fs::path outside = dir / "elsewhere";
    test_support::write_file(outside / "keep.txt", "keep");
    // The link can take the spool's name because the fixture has not created that directory.
    test_support::create_directory_symlink(outside, spool);
    test_support::create_directory_symlink(outside, archive);
    auto r = cs::reset_local_data(queue_path, *store, tokens, spool, archive);
    ASSERT_TRUE(r) << r.error().display();
    // Both checks are needed: a link to a directory also passes is_directory, so only the pair
    // shows that a real directory replaced the link.
    EXPECT_FALSE(fs::is_symlink(spool));
    EXPECT_TRUE(fs::is_directory(spool));
    // symlink_status does not follow the link, so even a dangling leftover would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(archive)));
    EXPECT_EQ(test_support::read_file(outside / "keep.txt"), "keep");
}

}  // namespace
