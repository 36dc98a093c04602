/*
 * Checks how a staged update is stored on disk, read back and removed, each test in its own
 * temporary directory. The state is three files in one directory below the data directory: a JSON
 * record, the package and its signature. stage_update writes them and replaces what was there,
 * read_staged returns the record if it is valid and a package file lies beside it, and
 * remove_staged deletes the directory. A record that cannot be used gives nullopt, the same as no
 * record at all.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/updater/staged.hpp"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using namespace velmor_daveziz_lib::updater;

TEST(UpdaterStaged, ReadsTheRecordByItsRules) {
    struct Case {
        const char* json;
        std::optional<StagedUpdate> expected;
    };
    // Key order, unknown keys and surrounding white space do not matter, and install_failed may be
    // absent, which means false, but not null. staged_at has to be a plain unsigned integer:
    // 18446744073709551615, the largest 64-bit value, is accepted, while 1e2 is refused although
    // it equals 100. A repeated key or anything after the closing brace spoils the record.
    const Case cases[] = {
        {R"({"version":"1.2.0","channel":"beta","staged_at":5})", StagedUpdate{"1.2.0", "beta", 5, false}},
        {R"({"install_failed":true,"staged_at":0,"channel":"stable","version":"1.2.0","extra":[1,{"a":2}]})",
         StagedUpdate{"1.2.0", "stable", 0, true}},
        {" \n{\"version\":\"1.2.0\",\"channel\":\"beta\",\"staged_at\":18446744073709551615}\n\t",
         StagedUpdate{"1.2.0", "beta", 18446744073709551615u, false}},
        {R"({"version":"1.2.0","channel":"beta","staged_at":-1})", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta","staged_at":1.5})", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta","staged_at":1e2})", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta","staged_at":"5"})", std::nullopt},
        {R"({"version":"1.2.0","version":"1.3.0","channel":"beta","staged_at":5})", std::nullopt},
        {R"({"channel":"beta","staged_at":5})", std::nullopt},
        {R"({"version":"1.2.0","staged_at":5})", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta"})", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta","staged_at":5,"install_failed":null})", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta","staged_at":5} x)", std::nullopt},
        {R"({"version":"1.2.0","channel":"beta","staged_at":5}{})", std::nullopt},
        {"{\"version\":\"1.2.\xff\",\"channel\":\"beta\",\"staged_at\":5}", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const TempDir dir;
        // The package is present in every row, so a nullopt can be due to the record alone.
        write_file(staged_bin_path(dir.path()), "paket");
        write_file(staged_json_path(dir.path()), c.json);
        EXPECT_EQ(read_staged(dir.path()), c.expected) << c.json;
        // Reading never touches the files.
        EXPECT_EQ(read_file(staged_json_path(dir.path())), c.json);
        EXPECT_TRUE(fs::exists(staged_bin_path(dir.path())));
    }
}

TEST(UpdaterStaged, NeedsBothFiles) {
    const TempDir dir;
    EXPECT_EQ(read_staged(dir.path()), std::nullopt);  // no "updates" directory at all
    // A valid record without a package: it must not be reported, since there would be nothing to
    // install.
    write_file(staged_json_path(dir.path()), R"({"version":"1.2.0","channel":"beta","staged_at":5})");
    EXPECT_EQ(read_staged(dir.path()), std::nullopt);
    // The path now exists but is a directory, so testing for mere existence would not be enough.
    fs::create_directories(staged_bin_path(dir.path()));  // a directory is no package
    EXPECT_EQ(read_staged(dir.path()), std::nullopt);
    fs::remove(staged_bin_path(dir.path()));
    // An empty package will do. Reading checks that the file is there and does not judge its
    // content.
    write_file(staged_bin_path(dir.path()), "");
    EXPECT_TRUE(read_staged(dir.path()));
    fs::remove(staged_json_path(dir.path()));
    EXPECT_EQ(read_staged(dir.path()), std::nullopt);
    // A package left without its record is ignored but not cleaned up by reading.
    EXPECT_TRUE(fs::exists(staged_bin_path(dir.path())));
}

TEST(UpdaterStaged, StagingWritesCompactRecordPackageAndSignature) {
    const TempDir dir;
    // The directory "nested" does not exist yet, so staging has to create it with its parents.
    // This first record has install_failed set, and the second call must not inherit it.
    ASSERT_TRUE(stage_update(dir.path() / "nested", {"1.1.0", "stable", 7, true}, "alt", "sig-alt"));
    ASSERT_TRUE(stage_update(dir.path() / "nested", {"1.2.0", "beta", 1700000000, false}, "neu", "sig-neu"));
    const fs::path data = dir.path() / "nested";
    // Compared as text, which pins the order of the keys and the absence of spaces, not just the
    // values.
    EXPECT_EQ(read_file(staged_json_path(data)),
              R"({"version":"1.2.0","channel":"beta","staged_at":1700000000,"install_failed":false})");
    EXPECT_EQ(read_file(staged_bin_path(data)), "neu");
    EXPECT_EQ(read_file(staged_signature_path(data)), "sig-neu");
    EXPECT_EQ(read_staged(data), (StagedUpdate{"1.2.0", "beta", 1700000000, false}));
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(updates_dir(data))) ++files;
    // Record, package and signature. The second staging replaced the files of the first instead of
    // adding to them.
    EXPECT_EQ(files, 3u);  // no temporary file left behind
}

TEST(UpdaterStaged, AFailedRestageLeavesNoRecordDescribingOtherBytes) {
    const TempDir dir;
    ASSERT_TRUE(stage_update(dir.path(), {"1.1.0", "stable", 7, false}, "alt", "sig-alt"));
    // The record cannot be written this time (its temporary name is taken by a directory).
    fs::create_directories(updates_dir(dir.path()) / "staged.json.tmp" / "x");
    // The directory in the way holds an entry of its own, so it cannot be removed or overwritten
    // like a leftover file.
    const auto staged = stage_update(dir.path(), {"1.2.0", "stable", 8, false}, "neu", "sig-neu");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), proxy_core::fsutil::FsutilError::Io);
    // Not even 1.1.0 is reported any more. The package may already hold the new bytes, and the old
    // record beside them would describe the wrong version; losing the staged update is the lesser
    // harm, as it can be fetched again.
    EXPECT_EQ(read_staged(dir.path()), std::nullopt);
}

TEST(UpdaterStaged, RemovingTakesTheWholeDirectoryAndAMissingOneIsFine) {
    const TempDir dir;
    // Nothing has been staged yet, and removing still succeeds, so callers need not check first.
    EXPECT_TRUE(remove_staged(dir.path()));
    ASSERT_TRUE(stage_update(dir.path(), {"1.2.0", "stable", 8, false}, "neu", "sig"));
    EXPECT_TRUE(remove_staged(dir.path()));
    EXPECT_FALSE(fs::exists(updates_dir(dir.path())));
    // The data directory itself stays, since it may hold other things than updates.
    EXPECT_TRUE(fs::exists(dir.path()));
}

TEST(UpdaterStaged, WriteErrorsAreTheSystemsOwn) {
    const TempDir dir;
    // A file occupies the name of the updates directory, so the directory cannot be created.
    write_file(dir.path() / "updates", "eine Datei, kein Verzeichnis");
    const auto staged = stage_update(dir.path(), {"1.2.0", "stable", 8, false}, "neu", "sig");
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().kind(), proxy_core::fsutil::FsutilError::Io);
    // The wording depends on the system, so the test asks just for some text to show.
    EXPECT_FALSE(staged.error().display().empty());
}

}  // namespace
