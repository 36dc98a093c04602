// Device folders as practices have them on Windows: typed in another letter case than the disk
// keeps, on a second drive letter, in the \\?\ form, on a share. Each spelling is accepted in the
// settings, finds the attachments of its results and disposes of its result files; and a result
// file that the device left read-only is disposed of like any other.
#include "connectors_gdt_import_test_util.hpp"

#include "proxy_core/connectors/gdt/disposal.hpp"
#include "proxy_core/connectors/gdt/settings.hpp"
#include "proxy_core/config_store/removal.hpp"
#include "proxy_core/util/uuid.hpp"
#include "test_support/gdt_values.hpp"
#include "test_support/platform.hpp"

#include <windows.h>

#include <cstdlib>
#include <cwctype>
#include <functional>

namespace import_test {
namespace {

using Spell = std::function<fs::path(const fs::path&)>;

std::wstring upper_ascii(std::wstring text) {
    for (wchar_t& c : text) {
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    }
    return text;
}

// `prefix` in place of `root` at the start of a path below `root`.
Spell replace_root(const fs::path& root, std::wstring prefix, bool forward_slashes = false) {
    return [root, prefix = std::move(prefix), forward_slashes](const fs::path& real) {
        std::wstring text = prefix + real.native().substr(root.native().size());
        if (forward_slashes) {
            for (wchar_t& c : text) {
                if (c == L'\\') c = L'/';
            }
        }
        return fs::path(text);
    };
}

// The prefix's folder of a drive or of Wine's shares, seen through Wine's drive Z: (the whole
// Linux file system); none when the prefix is not known.
std::optional<std::wstring> through_drive_z(std::wstring_view below_prefix) {
    const wchar_t* prefix = _wgetenv(L"WINEPREFIX");
    if (!test_support::running_under_wine() || prefix == nullptr || *prefix != L'/') return std::nullopt;
    std::wstring out = L"Z:" + std::wstring(prefix) + std::wstring(below_prefix);
    for (wchar_t& c : out) {
        if (c == L'/') c = L'\\';
    }
    return out;
}

class WindowsPathsTest : public ImportTest {
protected:
    // One device whose folders lie in `real_root`, configured and imported through `spell`.
    void check(const std::string& name, const fs::path& real_root, const Spell& spell) {
        SCOPED_TRACE(name);
        const fs::path real_import = real_root / "in";
        const fs::path real_export = real_root / "out";
        fs::create_directories(real_import / "bilder");
        fs::create_directories(real_export);

        records::DeviceConfig device;
        device.id = "dev-1";
        device.name = "EKG";
        device.connector = "gdt";
        device.values = test_support::GdtValues(spell(real_export), spell(real_import));
        auto valid = validate_settings(device);
        EXPECT_TRUE(valid) << valid.error();
        auto settings = parse_settings(device.values);
        ASSERT_TRUE(settings) << settings.error();
        import_dir = settings->import_dir;

        fs::remove_all(real_import / "archiv");  // of the spelling before
        const std::size_t warned = log.warnings().size();
        for (const bool debug_archive : {false, true}) {
            write_bytes(real_import / "bilder" / "befund.pdf", "PDF");
            write_bytes(real_import / "R.GDT",
                        gdt_bytes({{8000, "6310"}, {3000, "1"}, {6305, "bilder\\befund.pdf"}}, GdtCharset::Cp437));
            auto out = import(import_dir / "R.GDT", Answer::Stored, debug_archive);
            EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
            ASSERT_TRUE(out.result);
            EXPECT_EQ(out.result->attachments.size(), 1u);
            EXPECT_TRUE(out.result->notes.empty()) << out.result->notes.front();
            EXPECT_FALSE(fs::exists(real_import / "R.GDT"));
            EXPECT_FALSE(fs::exists(real_import / "bilder" / "befund.pdf"));
        }
        // Nothing left under a hidden name; the second round went into the archive.
        EXPECT_EQ(names_in(real_import), (std::vector<std::string>{"archiv", "bilder"}));
        EXPECT_EQ(names_in(real_import / "archiv"), (std::vector<std::string>{"R.GDT", "befund.pdf"}));
        EXPECT_EQ(log.warnings().size(), warned) << log.warnings().back().message;
    }
};

TEST_F(WindowsPathsTest, EverySpellingOfALocalFolderIsTheFolder) {
    const fs::path root = tmp.path() / "Geraet";
    const std::wstring& text = root.native();
    ASSERT_GE(text.size(), 3u);
    ASSERT_EQ(text[1], L':');
    std::wstring lower_drive = text.substr(0, 1);
    lower_drive[0] = static_cast<wchar_t>(std::towlower(lower_drive[0]));
    check("as the disk has it", root, [](const fs::path& p) { return p; });
    check("lower-case drive", root, replace_root(root, lower_drive + text.substr(1)));
    check("another letter case", root, replace_root(root, upper_ascii(text)));
    check("the \\\\?\\ form", root, replace_root(root, L"\\\\?\\" + text));
    check("forward slashes", root, replace_root(root, text, true));
    // Wine's dosdevices give the prefix's drive C: a second letter: Z: reaches it through Linux.
    if (std::towupper(text[0]) == L'C') {
        if (auto z = through_drive_z(L"/drive_c" + text.substr(2)))
            check("a second drive letter", root, replace_root(root, *z));
    }
}

// A folder deep on a server's share: beyond the 260 characters of the old limit, reached in the
// \\?\ form.
TEST_F(WindowsPathsTest, AFolderBeyondTheOldLimitIsAFolderLikeAnyOther) {
    if (test_support::running_under_wine()) {
        GTEST_SKIP() << "Wine 8 gives no final path beyond 260 characters (GetFinalPathNameByHandleW answers "
                        "ERROR_MORE_DATA); the long form itself is held by PathText.LongWindowsPathsGetTheirLongForm";
    }
    fs::path deep = tmp.path();
    while (deep.native().size() < 270) deep /= L"Unterordner-mit-langem-Namen";
    check("beyond 260 characters", deep, [](const fs::path& p) { return p; });
}

TEST_F(WindowsPathsTest, EverySpellingOfAShareIsTheShare) {
    // Wine serves \\server\share from the prefix's dosdevices\unc folder; Windows needs a server.
    const std::wstring share = L"gdt-" + tmp.path().filename().native();
    const auto served = through_drive_z(L"/dosdevices/unc/praxis-srv/" + share);
    if (!served) GTEST_SKIP() << "a share needs Wine's dosdevices\\unc folder (or a real server)";
    const fs::path root(*served);
    fs::create_directories(root);
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    check("\\\\server\\share", root, replace_root(root, L"\\\\praxis-srv\\" + share));
    check("//server/share", root, replace_root(root, L"//praxis-srv/" + share, true));
    check("\\\\?\\UNC\\server\\share", root, replace_root(root, L"\\\\?\\UNC\\praxis-srv\\" + share));
}

// The data folder on a share (a roaming profile redirected to the server): removing a result
// removes its spooled copies there too, in every spelling of the share.
TEST_F(WindowsPathsTest, ASpoolOnAShareLosesTheCopiesOfARemovedResult) {
    const std::wstring share = L"daten-" + tmp.path().filename().native();
    const auto served = through_drive_z(L"/dosdevices/unc/praxis-srv/" + share);
    if (!served) GTEST_SKIP() << "a share needs Wine's dosdevices\\unc folder (or a real server)";
    const fs::path root(*served);
    struct Cleanup {
        fs::path root;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(root, ec);
        }
    } cleanup{root};
    for (const Spell& spell :
         {replace_root(root, L"\\\\praxis-srv\\" + share), replace_root(root, L"//praxis-srv/" + share, true)}) {
        const std::string result = util::Uuid::new_v4().to_string();
        fs::create_directories(root / "spool" / result);
        write_bytes(root / "spool" / result / "befund.pdf", "PDF");
        const fs::path spool = spell(root / "spool");
        config_store::remove_result_path(spool / result / "befund.pdf", spool);
        EXPECT_FALSE(fs::exists(root / "spool" / result)) << util::path_to_utf8(spool);
    }
}

// Windows refuses to delete a read-only file, where POSIX removes it: a device that writes its
// results read-only must not leave each one for ever under its hidden name.
TEST_F(WindowsPathsTest, AReadOnlyResultFileIsDisposedOf) {
    const auto read_only = [](const fs::path& file) {
        ASSERT_TRUE(::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_READONLY));
    };
    for (const bool debug_archive : {false, true}) {
        const fs::path file = put_result("R.GDT", {{8000, "6310"}, {3000, "1"}, {6305, "anhang.pdf"}});
        read_only(put("anhang.pdf", "PDF"));
        read_only(file);
        auto out = import(file, Answer::Stored, debug_archive);
        EXPECT_EQ(out.outcome, ImportOutcome::Delivered);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(import_dir / "anhang.pdf"));
    }
    EXPECT_EQ(names_in(import_dir), (std::vector<std::string>{"archiv"}));
    EXPECT_TRUE(log.warnings().empty()) << log.warnings().front().message;

    // A read-only file that an interrupted delete left under its hidden name goes at the start.
    const fs::path left = put("L.pdf", "pdf");
    fs::path hidden;
    struct Stop {};
    try {
        archive_or_delete(left, import_dir, false, {}, identity_of(left), [&](const fs::path& claimed) {
            hidden = claimed;
            throw Stop{};
        });
    } catch (const Stop&) {
    }
    ASSERT_FALSE(hidden.empty());
    read_only(hidden);
    const ClearedDisposals cleared = clear_disposals(import_dir, {});
    EXPECT_EQ(cleared.deleted, 1u);
    EXPECT_EQ(names_in(import_dir), (std::vector<std::string>{"archiv"}));
    // The archived files keep their attribute; the temporary folder goes as a whole without it.
    for (const auto& entry : fs::directory_iterator(import_dir / "archiv")) {
        ::SetFileAttributesW(entry.path().c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

}  // namespace
}  // namespace import_test
