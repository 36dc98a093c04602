/*
 * Exercises the file layer on real temporary folders: finding a free name, moving, writing and
 * copying without replacing anything, spooling attachments, probing a folder, replacing a file,
 * removing beneath a folder, and the error texts. A clock that stands still at 1700000000123 makes
 * the variant names predictable, so a test can occupy them beforehand. The before_claim hook runs
 * after a name is chosen and before it is taken, which lets a test place a competing file exactly
 * there. Failures are checked by code or kind, by their text, and by what remains on disk.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_support/platform.hpp"
#include "proxy_core/fsutil/dir_check.hpp"
#include "proxy_core/fsutil/entry.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/fsutil/exclusive_file.hpp"
#include "proxy_core/fsutil/move.hpp"
#include "proxy_core/fsutil/read_file.hpp"
#include "proxy_core/fsutil/remove_beneath.hpp"
#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/fsutil/spool.hpp"
#include "proxy_core/fsutil/unique_path.hpp"
#include "proxy_core/util/path_text.hpp"
#include "fsutil_test_util.hpp"
#include "test_support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace fsutil = proxy_core::fsutil;
using fsutil::FsutilError;
using fsutil_test::Refusals;
using fsutil_test::refusing;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

using fsutil_test::fixed_clock;
using fsutil_test::FixedClock;
using fsutil_test::kMillis;

using test_support::names_in;

// ---------------------------------------------------------------------------------------------
// unique_path

TEST(UniquePath, FreeNameIsTakenAsItIsWithoutReadingTheClock) {
    TempDir dir;
    // A clock of its own, not the shared fixed_clock(), whose read count other tests in the same
    // process may already have raised.
    const FixedClock clock;
    EXPECT_EQ(fsutil::unique_path(dir.path(), "ERGEBNIS.GDT", clock), dir / "ERGEBNIS.GDT");
    EXPECT_EQ(clock.reads, 0) << "clock read for a free name";
}

TEST(UniquePath, TakenNamesGetStemMillisCounterExtension) {
    struct Case {
        std::string name;
        std::string expected;
    };
    // The name is split at its last dot, so `archiv.tar.gz` has the stem `archiv.tar`. Unlike
    // std::filesystem, a leading dot also starts an extension: `.hidden` has an empty stem and
    // becomes `_1700000000123_0.hidden`. A trailing dot is kept as an empty extension.
    std::vector<Case> cases = {
        {"ERGEBNIS.GDT", "ERGEBNIS_1700000000123_0.GDT"},
        {"befund", "befund_1700000000123_0"},
        {".hidden", "_1700000000123_0.hidden"},
        {"archiv.tar.gz", "archiv.tar_1700000000123_0.gz"},
        {"ende.", "ende_1700000000123_0."},
        {"Gerät.gdt", "Gerät_1700000000123_0.gdt"},
    };
#ifndef _WIN32
    // A name that is no UTF-8 (only POSIX names can be): its text has the replacement character.
    cases.push_back({"kaputt\xFF.gdt", "kaputt\xEF\xBF\xBD_1700000000123_0.gdt"});
#endif
    for (const auto& c : cases) {
        TempDir dir;
        // Converted explicitly because Windows would read a narrow string in its own code page and
        // garble the umlaut.
        const fs::path name = proxy_core::util::path_from_utf8(c.name);
        // Occupies the plain name, which is what forces the variant with counter 0.
        write_file(dir.path() / name, "alt");
        EXPECT_EQ(fsutil::unique_path(dir.path(), name, *fixed_clock()),
                  dir.path() / proxy_core::util::path_from_utf8(c.expected))
            << c.name;
    }
}

// Counters 0, 1 and 2 are occupied by a file, a folder and a link, so the first free variant is 3.
// An entry of whatever kind blocks its name.
TEST(UniquePath, CounterSkipsTakenVariantsAndAnyKindOfEntry) {
    TempDir dir;
    write_file(dir / "ERGEBNIS.GDT", "a");
    write_file(dir / "ERGEBNIS_1700000000123_0.GDT", "b");
    fs::create_directory(dir / "ERGEBNIS_1700000000123_1.GDT");
    if (test_support::symlinks_supported()) {
        // Nothing exists at the link's target, so a check that follows links would call this name
        // free and choose counter 2.
        test_support::create_symlink(dir / "nirgendwo", dir / "ERGEBNIS_1700000000123_2.GDT");  // dangling
    } else {
        write_file(dir / "ERGEBNIS_1700000000123_2.GDT", "c");  // where the system makes no links
    }
    const FixedClock clock;
    EXPECT_EQ(fsutil::unique_path(dir.path(), "ERGEBNIS.GDT", clock), dir / "ERGEBNIS_1700000000123_3.GDT");
    // One reading serves the whole search: the counter runs from 0 to 3 under the same time stamp.
    EXPECT_EQ(clock.reads, 1) << "the clock is read once per call";
}

TEST(UniquePath, DirectoryOfTheNameCountsAsTakenAndMissingFolderGivesFirstCandidate) {
    TempDir dir;
    fs::create_directory(dir / "archiv");
    EXPECT_EQ(fsutil::unique_path(dir.path(), "archiv", *fixed_clock()), dir / "archiv_1700000000123_0");
    // A missing folder is no error at this point: nothing exists under the name, so it counts as
    // free. The failure shows when the name is used, as in FailuresLeaveTheFileWhereItIs.
    EXPECT_EQ(fsutil::unique_path(dir / "fehlt", "x.gdt", *fixed_clock()), dir / "fehlt" / "x.gdt");
}

TEST(UniquePath, MillisecondsOfTheWallTimeAndZeroBefore1970) {
    const std::uint64_t ms = fsutil::unix_millis(proxy_core::util::system_clock());
    EXPECT_GT(ms, 1'600'000'000'000u);  // after September 2020
    // The two bounds also catch a wrong unit: seconds (about 1.7e9) fall below the lower one and
    // microseconds (about 1.7e15) lie above this one.
    EXPECT_LT(ms, 100'000'000'000'000u);
    using WallTime = proxy_core::util::Clock::WallTime;
    // 1999 shows that the milliseconds are kept; a time cut to whole seconds would give 1000.
    EXPECT_EQ(fsutil::unix_millis(proxy_core::util::ManualClock(WallTime(std::chrono::milliseconds(1999)))), 1999u);
    // The result is unsigned, so a time before 1970 is held at 0; converting -1 directly would
    // wrap to a huge number.
    EXPECT_EQ(fsutil::unix_millis(proxy_core::util::ManualClock(WallTime(std::chrono::milliseconds(-1)))), 0u);
}

// ---------------------------------------------------------------------------------------------
// Moves to a free name

TEST(MoveToFreeName, KeepsTheNameWhenFree) {
    TempDir dir;
    write_file(dir / "ERGEBNIS.GDT", "r");
    fs::create_directory(dir / "archiv");
    // No fixed clock is needed, as a free name carries no time stamp.
    auto moved = fsutil::move_to_free_name(dir / "ERGEBNIS.GDT", dir / "archiv");
    ASSERT_TRUE(moved) << moved.error().display();
    EXPECT_EQ(*moved, dir / "archiv" / "ERGEBNIS.GDT");
    EXPECT_EQ(read_file(*moved), "r");
    EXPECT_FALSE(fs::exists(dir / "ERGEBNIS.GDT"));
}

TEST(MoveToFreeName, TakenNameGetsTheNextFreeVariantAndExistingFilesStay) {
    TempDir dir;
    fs::create_directory(dir / "archiv");
    write_file(dir / "archiv" / "ERGEBNIS.GDT", "erstes");
    write_file(dir / "archiv" / "ERGEBNIS_1700000000123_0.GDT", "zweites");
    write_file(dir / "ERGEBNIS.GDT", "drittes");
    // Sets the clock alone, with no hook before the claim.
    const fsutil::FreeNameOptions options{fixed_clock(), {}};
    auto moved = fsutil::move_to_free_name(dir / "ERGEBNIS.GDT", dir / "archiv", options);
    ASSERT_TRUE(moved) << moved.error().display();
    // The plain name and counter 0 are both taken, which leaves counter 1 as the first free
    // variant.
    EXPECT_EQ(*moved, dir / "archiv" / "ERGEBNIS_1700000000123_1.GDT");
    EXPECT_EQ(read_file(dir / "archiv" / "ERGEBNIS.GDT"), "erstes");
    EXPECT_EQ(read_file(dir / "archiv" / "ERGEBNIS_1700000000123_0.GDT"), "zweites");
    EXPECT_EQ(read_file(*moved), "drittes");
}

// The free name is not reserved: a file that appears there between the check and the move must
// survive, and the moved file goes to the next free variant.
TEST(MoveToFreeName, FileAppearingAtTheChosenNameIsNeverOverwritten) {
    struct Case {
        // When false, the plain name is the first choice and gets the intruder. When true, it is
        // occupied from the start, so the race already happens at variant 0 and the move ends at
        // variant 1.
        bool plain_name_taken_before;
        std::string intruder;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {false, "befund.pdf", "befund_1700000000123_0.pdf"},
        {true, "befund_1700000000123_0.pdf", "befund_1700000000123_1.pdf"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        fs::create_directory(dir / "fehlgeschlagen");
        if (c.plain_name_taken_before) write_file(dir / "fehlgeschlagen" / "befund.pdf", "alt");
        write_file(dir / "befund.pdf", "verschoben");
        int claims = 0;
        fsutil::FreeNameOptions options;
        options.clock = fixed_clock();
        options.before_claim = [&](const fs::path& target) {
            // Only the first claim meets an intruder. Placing one at each claim would take away
            // every name the move tries.
            if (claims++ == 0) {
                // Proves that the intruder sits on exactly the name the move had chosen; elsewhere
                // it would not test the race.
                EXPECT_EQ(target, dir / "fehlgeschlagen" / c.intruder);
                write_file(target, "eindringling");
            }
        };
        auto moved = fsutil::move_to_free_name(dir / "befund.pdf", dir / "fehlgeschlagen", options);
        ASSERT_TRUE(moved) << moved.error().display();
        EXPECT_EQ(*moved, dir / "fehlgeschlagen" / c.expected);
        EXPECT_EQ(read_file(dir / "fehlgeschlagen" / c.intruder), "eindringling");
        EXPECT_EQ(read_file(*moved), "verschoben");
        // One claim lost to the intruder and one that succeeded, so the hook runs again for each
        // new candidate.
        EXPECT_EQ(claims, 2);
    }
}

TEST(MoveToFreeName, FailuresLeaveTheFileWhereItIs) {
    TempDir dir;
    write_file(dir / "ERGEBNIS.GDT", "r");
    // `archiv` was not created: the move reports the missing folder instead of making it, and the
    // source keeps its content.
    auto missing_dir = fsutil::move_to_free_name(dir / "ERGEBNIS.GDT", dir / "archiv");
    ASSERT_FALSE(missing_dir);
    EXPECT_EQ(missing_dir.error().code(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(read_file(dir / "ERGEBNIS.GDT"), "r");

    auto missing_file = fsutil::move_to_free_name(dir / "weg.gdt", dir.path());
    ASSERT_FALSE(missing_file);
    EXPECT_EQ(missing_file.error().code(), std::errc::no_such_file_or_directory);

    // The last component is `..`, which gives no file name to use in the target folder, so the
    // call fails with invalid_argument.
    auto no_name = fsutil::move_to_free_name(dir.path() / "..", dir.path());
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().code(), std::errc::invalid_argument);
}

// ---------------------------------------------------------------------------------------------
// Exclusive create and copy

TEST(ExclusiveFile, WriteAndCopyNeverReplaceAndTakeAFreeVariant) {
    TempDir dir;
    // No step creates `archiv` first; write_file makes the missing parent folder.
    write_file(dir / "archiv" / "EXPORT.GDT", "alt");
    write_file(dir / "quelle.pdf", "pdf-bytes");
    const fsutil::FreeNameOptions options{fixed_clock(), {}};

    // Must come before the copy below: this write takes counter 0, which is why the copy ends up
    // at counter 1.
    auto written = fsutil::write_to_free_name(dir / "archiv", "EXPORT.GDT", "neu", options);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, dir / "archiv" / "EXPORT_1700000000123_0.GDT");
    EXPECT_EQ(read_file(*written), "neu");

    // The target name is given separately, so the copy is called EXPORT and not `quelle.pdf`.
    auto copied = fsutil::copy_to_free_name(dir / "quelle.pdf", dir / "archiv", "EXPORT.GDT", options);
    ASSERT_TRUE(copied) << copied.error().display();
    EXPECT_EQ(*copied, dir / "archiv" / "EXPORT_1700000000123_1.GDT");
    EXPECT_EQ(read_file(*copied), "pdf-bytes");
    EXPECT_EQ(read_file(dir / "archiv" / "EXPORT.GDT"), "alt");
    EXPECT_EQ(read_file(dir / "quelle.pdf"), "pdf-bytes");
}

TEST(ExclusiveFile, FileAppearingBeforeTheCreateIsKept) {
    TempDir dir;
    int claims = 0;
    fsutil::FreeNameOptions options;
    options.clock = fixed_clock();
    // The race of the move tests, here against the creation of a new file: `bild.jpg` appears
    // after it was chosen, so the text goes to `bild_1700000000123_0.jpg`.
    options.before_claim = [&](const fs::path& target) {
        if (claims++ == 0) write_file(target, "eindringling");
    };
    auto written = fsutil::write_to_free_name(dir.path(), "bild.jpg", "unser", options);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, dir / "bild_1700000000123_0.jpg");
    EXPECT_EQ(read_file(dir / "bild.jpg"), "eindringling");
    EXPECT_EQ(read_file(*written), "unser");
}

TEST(ExclusiveFile, DirectoryOrMissingSourceCreatesNothing) {
    TempDir dir;
    fs::create_directory(dir / "ordner");
    fs::create_directory(dir / "ziel");
    auto from_dir = fsutil::copy_to_free_name(dir / "ordner", dir / "ziel", "x");
    ASSERT_FALSE(from_dir);
    EXPECT_EQ(from_dir.error().code(), std::errc::is_a_directory);
    auto from_missing = fsutil::copy_to_free_name(dir / "fehlt", dir / "ziel", "x");
    ASSERT_FALSE(from_missing);
    EXPECT_EQ(from_missing.error().code(), std::errc::no_such_file_or_directory);
    // Neither failure may leave an empty or partial `x`, which a later reader could take for a
    // finished copy.
    EXPECT_TRUE(names_in(dir / "ziel").empty());
}

// ---------------------------------------------------------------------------------------------
// Spool

constexpr const char* kResultId = "0f8b3c2e-5d1a-4e6f-9a7b-1c2d3e4f5a6b";

TEST(Spool, CopiesIntoTheResultFolderAndLeavesTheSource) {
    TempDir dir;
    write_file(dir / "import" / "Befunde" / "bild.pdf", "pdf");
    // Neither the spool nor the folder of the result exists yet; both are made on the way to the
    // copy.
    auto spooled = fsutil::spool_attachment(dir / "spool", kResultId, dir / "import" / "Befunde" / "bild.pdf");
    ASSERT_TRUE(spooled) << spooled.error().display();
    EXPECT_EQ(*spooled, dir / "spool" / kResultId / "bild.pdf");
    EXPECT_EQ(read_file(*spooled), "pdf");
    EXPECT_EQ(read_file(dir / "import" / "Befunde" / "bild.pdf"), "pdf");
}

// Two attachments of one result with the same file name from different sub-folders: copying the
// second over the first would lose the first once the sources are disposed of.
TEST(Spool, SameFileNameTwiceGivesTwoDistinctCopies) {
    TempDir dir;
    write_file(dir / "import" / "a" / "bild.pdf", "erstes");
    write_file(dir / "import" / "b" / "bild.pdf", "zweites");
    const fsutil::FreeNameOptions options{fixed_clock(), {}};
    auto first = fsutil::spool_attachment(dir / "spool", kResultId, dir / "import" / "a" / "bild.pdf", options);
    auto second = fsutil::spool_attachment(dir / "spool", kResultId, dir / "import" / "b" / "bild.pdf", options);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, dir / "spool" / kResultId / "bild.pdf");
    // The second copy finds `bild.pdf` taken in the shared result folder and gets counter 0, while
    // the first keeps its name and content.
    EXPECT_EQ(*second, dir / "spool" / kResultId / "bild_1700000000123_0.pdf");
    EXPECT_EQ(read_file(*first), "erstes");
    EXPECT_EQ(read_file(*second), "zweites");
}

TEST(Spool, FailureTexts) {
    TempDir dir;
    write_file(dir / "anhang.pdf", "x");

    // The spool folder can be made and only the source is missing, so the failure is of the kind
    // SpoolCopy. A folder that cannot be made gives SpoolDirectory, as below.
    auto missing = fsutil::spool_attachment(dir / "spool", kResultId, dir / "fehlt.pdf");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), FsutilError::Kind::SpoolCopy);
    EXPECT_EQ(missing.error().display(),
              "Anhang konnte nicht gespooled werden: " + std::string("Datei oder Verzeichnis nicht gefunden"));
    EXPECT_TRUE(fs::is_directory(dir / "spool" / kResultId)) << "the result folder made before stays";

    // A regular file stands where the spool should be, so no result folder can be made beneath it.
    write_file(dir / "kein-ordner", "eine Datei, wo der Spool sein soll");
    auto no_dir = fsutil::spool_attachment(dir / "kein-ordner", kResultId, dir / "anhang.pdf");
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().kind(), FsutilError::Kind::SpoolDirectory);
    // Only the fixed beginning is compared, since the rest is the reason for the failed creation.
    EXPECT_THAT(no_dir.error().display(), ::testing::StartsWith("Spool-Verzeichnis konnte nicht angelegt werden: "));

    // An id has to be a single plain folder name. An empty one would put the attachment directly
    // into the spool, `..` would lead out of it, and `a/b` would nest one folder deeper.
    for (const char* bad_id : {"", "..", "a/b"}) {
        auto bad = fsutil::spool_attachment(dir / "spool", bad_id, dir / "anhang.pdf");
        ASSERT_FALSE(bad) << bad_id;
        EXPECT_EQ(bad.error().kind(), FsutilError::Kind::SpoolDirectory) << bad_id;
    }
    EXPECT_FALSE(fs::exists(dir / "anhang_1700000000123_0.pdf"));

    auto no_name = fsutil::spool_attachment(dir / "spool", kResultId, dir.path() / "..");
    ASSERT_FALSE(no_name);
    EXPECT_EQ(no_name.error().kind(), FsutilError::Kind::SpoolCopy);
    // An error can be compared directly with a kind, but the static_assert below keeps a bare kind
    // from becoming an error without a code.
    EXPECT_EQ(no_name.error(), FsutilError::SpoolCopy);
    EXPECT_FALSE(no_name.error() == FsutilError::SpoolDirectory);
    static_assert(!std::is_convertible_v<FsutilError::Kind, FsutilError>, "every kind carries a system error code");
}

// ---------------------------------------------------------------------------------------------
// Writability probe

TEST(CheckDirWritable, WritableFolderPassesAndKeepsNoProbe) {
    TempDir dir;
    write_file(dir / "vorhanden.gdt", "x");
    ASSERT_TRUE(fsutil::check_dir_writable("import_dir", dir.path()));
    // The file that was there before is the only name left, so a probe file that was not cleaned
    // up would show as a second one.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"vorhanden.gdt"});
}

TEST(CheckDirWritable, MissingFolderNamesKeyAndQuotedPath) {
    TempDir dir;
    // The quotes and the backslash in the name make the message prove its escaping, and the umlaut
    // shows that other letters pass unchanged.
    const fs::path missing = dir.path() / proxy_core::util::path_from_utf8("Gerät \"A\"\\Import");
    auto r = fsutil::check_dir_writable("export_dir", missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FsutilError::Kind::DirectoryMissing);
    // The folder in its quoted form (on Windows its backslashes escaped), then the platform's
    // separator; the backslash in the name (a separator on Windows) is escaped either way.
    const std::string folder = fsutil::quoted_path(dir.path());
#ifdef _WIN32
    const std::string sep = "\\\\";
#else
    const std::string sep = "/";
#endif
    // The quoted folder ends in a quotation mark, which is cut off so that the separator and the
    // name can follow inside the same quotes: `"/tmp/x"` becomes `"/tmp/x`, and the last literal
    // closes it again.
    EXPECT_EQ(r.error().display(), "export_dir: Verzeichnis existiert nicht: " + folder.substr(0, folder.size() - 1) +
                                       sep + "Gerät \\\"A\\\"\\\\Import\"");
}

// The path exists, so the failure is DirectoryNotWritable and not DirectoryMissing, with the
// reason that it is no directory.
TEST(CheckDirWritable, FileInPlaceOfTheFolderIsNotWritable) {
    TempDir dir;
    write_file(dir / "datei", "x");
    auto r = fsutil::check_dir_writable("import_dir", dir / "datei");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), FsutilError::Kind::DirectoryNotWritable);
    EXPECT_EQ(r.error().display(), "import_dir: Verzeichnis nicht schreibbar: " + std::string("Kein Verzeichnis"));
}

// ---------------------------------------------------------------------------------------------
// Whole-file replacement

TEST(ReplaceFile, StaleTemporaryFileOrLinkIsReplacedNotWrittenThrough) {
    TempDir dir;
    // Stands for a write that broke off. The next replacement has to get past this leftover, or
    // the file could not be written again.
    write_file(dir / "config.tmp", "Rest eines abgebrochenen Schreibens");
    ASSERT_TRUE(fsutil::replace_file(dir / "config.bin", "config.tmp", "neu"));
    EXPECT_EQ(read_file(dir / "config.bin"), "neu");

    // The part without links has already been checked here, although the test is then reported as
    // skipped.
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    write_file(dir / "fremd.txt", "darf sich nicht ändern");
    // A link can only be made at a free name, so this also relies on the first replacement having
    // left no `config.tmp` behind.
    test_support::create_symlink(dir / "fremd.txt", dir / "config.tmp");
    ASSERT_TRUE(fsutil::replace_file(dir / "config.bin", "config.tmp", "noch neuer"));
    EXPECT_EQ(read_file(dir / "fremd.txt"), "darf sich nicht ändern");
    EXPECT_EQ(read_file(dir / "config.bin"), "noch neuer");
    // Needed beside the content check: if the link itself had been renamed onto `config.bin`,
    // reading through it could still give the right text.
    EXPECT_FALSE(fs::is_symlink(dir / "config.bin"));
}

// ---------------------------------------------------------------------------------------------
// Texts

// Removal beneath a folder goes down by plain names only and never through a link; what it refuses
// it leaves in place.
TEST(RemoveBeneath, RefusesLinksOnTheWayAndNamesThatLeaveTheFolder) {
    if (!test_support::symlinks_supported()) GTEST_SKIP() << test_support::kNoLinksReason;
    TempDir dir;
    const fs::path base = dir / "base";
    write_file(dir / "outside" / "keep.txt", "keep");
    write_file(base / "tree" / "sub" / "f.txt", "x");
    // Two links to the same outside folder: this one lies inside the tree to be removed, the next
    // one directly in the base. `keep.txt` behind them has to survive every call.
    test_support::create_directory_symlink(dir / "outside", base / "tree" / "link");
    test_support::create_directory_symlink(dir / "outside", base / "via");
    write_file(base / "file", "x");
    struct Case {
        fs::path relative;
        fsutil::RemoveMode mode;
        int error;
    };
    // ENOTDIR, EISDIR and ENOENT come from what is met on the way down. EINVAL rejects the path
    // for its form: `..`, `.`, an absolute path or an empty one. `../outside/keep.txt` names a
    // file that exists, so its refusal is not a failed lookup.
    const Case refused[] = {
        {"via/keep.txt", fsutil::RemoveMode::Entry, ENOTDIR},  // the link is no directory
        {"file/x", fsutil::RemoveMode::Entry, ENOTDIR},
        {"tree", fsutil::RemoveMode::Entry, EISDIR},
        {"missing/x", fsutil::RemoveMode::Tree, ENOENT},
        {"../outside/keep.txt", fsutil::RemoveMode::Entry, EINVAL},
        {"tree/./sub", fsutil::RemoveMode::Tree, EINVAL},
        {dir / "outside" / "keep.txt", fsutil::RemoveMode::Entry, EINVAL},
        {"", fsutil::RemoveMode::Tree, EINVAL},
    };
    for (const auto& c : refused) {
        auto r = fsutil::remove_beneath(base, c.relative, c.mode);
        ASSERT_FALSE(r) << c.relative;
        EXPECT_EQ(r.error().code().value(), c.error) << c.relative;
    }
    // Checked before the permitted removals below, which take this tree away.
    EXPECT_TRUE(fs::exists(base / "tree" / "sub" / "f.txt"));

    // A tree goes with the links inside it, never with what they point at; a link in the place of
    // a tree goes as the link.
    ASSERT_TRUE(fsutil::remove_beneath(base, "tree", fsutil::RemoveMode::Tree));
    ASSERT_TRUE(fsutil::remove_beneath(base, "via", fsutil::RemoveMode::Tree));
    EXPECT_FALSE(fs::exists(base / "tree"));
    // Asks about the link itself, as the folder it pointed at still exists.
    EXPECT_FALSE(fs::is_symlink(base / "via"));
    EXPECT_EQ(read_file(dir / "outside" / "keep.txt"), "keep");
}

TEST(FsutilError, DisplayTextsAndQuotedPaths) {
    // The generic category ties the code to the errno value, so the same text is expected on each
    // platform.
    const auto enoent = std::error_code(ENOENT, std::generic_category());
    EXPECT_EQ(FsutilError::io(enoent).display(), "Datei oder Verzeichnis nicht gefunden");
    // Formatting with fmt gives the display text. The path `/x` handed to the error does not
    // appear in it, nor in the two texts below.
    EXPECT_EQ(fmt::format("{}", FsutilError::spool_copy(enoent, "/x")),
              "Anhang konnte nicht gespooled werden: Datei oder Verzeichnis nicht gefunden");
    EXPECT_EQ(FsutilError::spool_directory(enoent, "/x").display(),
              "Spool-Verzeichnis konnte nicht angelegt werden: Datei oder Verzeichnis nicht gefunden");
    EXPECT_EQ(FsutilError::directory_not_writable("import_dir", "/x", enoent).display(),
              "import_dir: Verzeichnis nicht schreibbar: Datei oder Verzeichnis nicht gefunden");

    struct Case {
        fs::path path;
        std::string quoted;
    };
    const auto utf8 = [](const char* text) { return proxy_core::util::path_from_utf8(text); };
    std::vector<Case> cases = {
        {"/daten/import", "\"/daten/import\""},
        {utf8("C:\\Geräte\\Import"), "\"C:\\\\Geräte\\\\Import\""},
        {"a\"b", "\"a\\\"b\""},
        {"zeile\nneu\tTab", "\"zeile\\nneu\\tTab\""},
        {"esc\x1b", "\"esc\\u{1b}\""},
#ifdef _WIN32
        // What UTF-8 cannot hold: on Windows an unpaired surrogate.
        {fs::path(L"kaputt\xD800"), "\"kaputt\xEF\xBF\xBD\""},
#else
        {"kaputt\xFF", "\"kaputt\xEF\xBF\xBD\""},
#endif
    };
    for (const auto& c : cases)
        EXPECT_EQ(fsutil::quoted_path(c.path), c.quoted) << proxy_core::util::path_to_utf8(c.path);
}

}  // namespace
