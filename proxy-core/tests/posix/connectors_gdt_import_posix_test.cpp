// The import against what only POSIX systems have: a named pipe as an attachment, and the
// refusals of linkat and renameat2 (through fsutil's seam of those calls).
#include "connectors_gdt_import_test_util.hpp"
#include "fsutil_test_util.hpp"

#include <sys/stat.h>

namespace {

using namespace import_test;

TEST_F(ImportTest, ANamedPipeIsNeitherWaitedOnNorCopied) {
    ASSERT_EQ(::mkfifo((import_dir / "pipe.pdf").c_str(), 0644), 0);
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "pipe.pdf"}});
    auto out = import(file, Answer::Stored, false);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->attachments.empty());
    ASSERT_EQ(out.result->notes.size(), 1u);
    EXPECT_TRUE(out.result->notes[0].starts_with("Spool-Fehler für Anhang pipe.pdf: ")) << out.result->notes[0];
}

// On a folder that refuses links and no-replace renames, and with the archive on another disk
// (where the file is copied), the disposals still act on the file that was read, and only on it.
TEST_F(ImportTest, DisposalOnARefusingFolderOrAcrossDisksComparesTheFileThatLeft) {
    const std::vector<std::pair<const char*, fsutil_test::Refusals>> ways = {
        {"no links, no flag", {.noreplace = true, .link = true}},
        {"archive on another disk", {.other_fs = true}},
    };
    for (const auto& [way, refusals] : ways) {
        fsutil::FreeNameOptions refusing;
        refusing.ops = fsutil_test::refusing(refusals);
        auto identity = [](const fs::path& p) -> std::optional<FileIdentity> {
            auto file = fsutil::Opened::file(p);
            if (!file) return std::nullopt;
            return file->identity();
        };
        const fs::path a = put("a.gdt", "eins");
        FileIdentity other = *identity(a);
        other.inode += 1;

        EXPECT_EQ(archive_or_delete(a, import_dir, true, refusing, other), Disposal::Changed) << way;
        EXPECT_EQ(read_bytes(a), "eins") << way;
        EXPECT_TRUE(names_in(import_dir / "archiv").empty()) << way;
        EXPECT_EQ(move_to_failed(a, refusing, other), Disposal::Changed) << way;
        EXPECT_EQ(read_bytes(a), "eins") << way;

        // (Put back across disks, the file is a copy with an identity of its own.)
        const std::optional<FileIdentity> read_a = identity(a);
        EXPECT_EQ(archive_or_delete(a, import_dir, true, refusing, read_a), Disposal::Done) << way;
        EXPECT_EQ(read_bytes(import_dir / "archiv" / "a.gdt"), "eins") << way;
        EXPECT_FALSE(fs::exists(a)) << way;
        const fs::path b = put("b.gdt", "zwei");
        EXPECT_EQ(archive_or_delete(b, import_dir, false, refusing, std::nullopt), Disposal::Done) << way;
        EXPECT_FALSE(fs::exists(b)) << way;
        fs::remove_all(import_dir / "archiv");
        fs::remove_all(import_dir / "fehlgeschlagen");
        EXPECT_TRUE(names_in(import_dir).empty()) << way;
    }
}

}  // namespace
