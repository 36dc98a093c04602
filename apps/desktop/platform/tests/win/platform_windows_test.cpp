// The Windows form of the platform layer against the real registry, environment and shell of the
// system (Wine's prefix under Wine). Nothing here opens a window: the shell is asked only for what
// it must refuse, the rest goes through the opener's seam.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <knownfolders.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/util/uuid.hpp"
#include "test_support/temp_dir.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"

namespace velmor_daveziz_lib::platform {
namespace {

namespace fs = std::filesystem;
using proxy_core::util::utf8_from_wide;
using proxy_core::util::wide_from_utf8;
using test_support::TempDir;
using test_support::write_file;

// The space in the folder name makes quoting necessary in the Run value.
const fs::path kProgram = L"C:\\Program Files\\Velmor Daveziz\\velmor-daveziz.exe";

// The value's type and text under a key of the current user; none when it is missing.
std::optional<std::pair<DWORD, std::wstring>> registry_text(const std::string& key, const std::string& name) {
    DWORD type = 0;
    DWORD size = 0;
    const std::wstring k = wide_from_utf8(key);
    const std::wstring n = wide_from_utf8(name);
    // With no buffer this call only asks for the size, in bytes. RRF_NOEXPAND keeps references
    // such as `%NAME%` as they are stored, so callers compare the stored text and not its
    // expansion.
    if (::RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, nullptr, &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // Bytes become UTF-16 units, with one spare unit that also covers an odd byte count. The text
    // `ab` with its terminator is 6 bytes, so the buffer has 4 units; 3 bytes of binary data get 2
    // units.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegGetValueW(HKEY_CURRENT_USER, k.c_str(), n.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &type, text.data(), &size) !=
        ERROR_SUCCESS) {
        return std::nullopt;
    }
    // The second call has set `size` to what it wrote. Terminators counted in it are stripped
    // next, so that the result compares equal to a plain literal: `ab` goes from 3 units to 2.
    text.resize(size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0') text.pop_back();
    return std::pair{type, text};
}

// Writes a REG_BINARY value under the current user, replacing a value of that name whatever its
// type. It returns void because ASSERT macros need that; a failed one ends this helper only, and
// the calling test runs on with the failure recorded.
void set_binary(const std::string& key, const std::string& name, std::vector<BYTE> data) {
    HKEY handle = nullptr;
    // Opens the key or creates it, so a test need not care whether it exists already.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, wide_from_utf8(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                &handle, nullptr),
              ERROR_SUCCESS);
    // An empty vector stores a value of zero bytes, which is not the same as having no value.
    ASSERT_EQ(::RegSetValueExW(handle, wide_from_utf8(name).c_str(), 0, REG_BINARY, data.data(),
                               static_cast<DWORD>(data.size())),
              ERROR_SUCCESS);
    ::RegCloseKey(handle);
}

// An entry name of the test's own under the real Run keys, removed again at the end.
struct RunKey : testing::Test {
    // Beyond ASCII, as a product name may be.
    const std::string name = "Velmor Test ü " + proxy_core::util::Uuid::new_v4().to_string();
    // The tests build RunKeyAutostart without keys and then read and write through this
    // default-made pair, so both must name the same registry keys.
    const RunKeys keys;
    // Runs after each test of the fixture, also when an ASSERT has ended it early. The results are
    // not looked at because either value may already be gone.
    ~RunKey() override {
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, wide_from_utf8(keys.run).c_str(), wide_from_utf8(name).c_str());
        ::RegDeleteKeyValueW(HKEY_CURRENT_USER, wide_from_utf8(keys.approved).c_str(), wide_from_utf8(name).c_str());
    }
};

TEST_F(RunKey, TheEntryIsWrittenReadAndRemovedInTheCurrentUsersRunKey) {
    RunKeyAutostart autostart(name, kProgram);
    // The name holds a fresh UUID, so nothing can be registered under it yet; a missing value
    // reads as false and not as an error.
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
    // The key is spelled out here instead of taken from `keys.run`, so a wrong default path would
    // be noticed.
    const auto value = registry_text("Software\\Microsoft\\Windows\\CurrentVersion\\Run", name);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->first, static_cast<DWORD>(REG_SZ));
    // The program alone, quoted for the space in its folder: no arguments.
    EXPECT_EQ(value->second, L"\"C:\\Program Files\\Velmor Daveziz\\velmor-daveziz.exe\"");
    // Enabling twice and disabling twice change nothing.
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
    ASSERT_TRUE(autostart.set_enabled(false).has_value());
    // This call meets a value that is already gone and must still succeed.
    ASSERT_TRUE(autostart.set_enabled(false).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
    EXPECT_FALSE(registry_text(keys.run, name).has_value());
}

TEST_F(RunKey, ASwitchOffByTheUserCountsAsDisabledUntilTheProgramEnablesItAgain) {
    RunKeyAutostart autostart(name, kProgram);
    // The Run value stays in place for the whole loop below. Only the value under `keys.approved`
    // changes, so each answer depends on that value alone.
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    struct Case {
        std::vector<BYTE> data;
        bool enabled;
    };
    // The rows differ in their first byte, in their length and in what follows. An empty value
    // does not switch the entry off.
    const Case cases[] = {
        {{0x03, 0, 0, 0, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x01}, false},
        {{0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {{0x06, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {{}, true},
        // Longer than the first guess of its size.
        {std::vector<BYTE>(40, 0x03), false},
    };
    for (const Case& c : cases) {
        set_binary(keys.approved, name, c.data);
        // The label is the first byte of the row, or -1 for the empty one, where indexing would be
        // out of range.
        EXPECT_EQ(autostart.is_enabled(), Result<bool>(c.enabled)) << int(c.data.empty() ? -1 : c.data[0]);
    }
    // Switched off once more, so that enabling has a user's choice to overrule.
    set_binary(keys.approved, name, {0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
    // Enabling removes the approval value instead of rewriting it; with none there, the Run value
    // decides alone.
    EXPECT_FALSE(registry_text(keys.approved, name).has_value());
}

TEST_F(RunKey, AValueThatIsNotATextStartsNothingAndIsReplacedWhenEnabled) {
    // Three raw bytes stand where the command line belongs. The value exists, yet its type
    // decides: it reads as disabled and not as an error.
    set_binary(keys.run, name, {1, 2, 3});
    RunKeyAutostart autostart(name, kProgram);
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
    ASSERT_TRUE(autostart.set_enabled(true).has_value());
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(true));
    // Reading through the optional relies on the value being there, which the two checks above
    // have just shown.
    EXPECT_EQ(registry_text(keys.run, name)->first, static_cast<DWORD>(REG_SZ));
}

TEST(RunKeyFailures, AKeyThatCannotBeMadeIsAWriteErrorAndMissingKeysReadAsNotRegistered) {
    // Below a volatile key only volatile keys can be made: the Run key cannot.
    const std::string parent = "Software\\Velmor Test " + proxy_core::util::Uuid::new_v4().to_string();
    HKEY handle = nullptr;
    // The volatile parent lives only until the user's registry hive is unloaded, so even an
    // aborted run leaves nothing lasting.
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, wide_from_utf8(parent).c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    ::RegCloseKey(handle);
    // Both keys lie below the parent made here, so the fixed entry name cannot touch a real
    // registration.
    RunKeyAutostart autostart("Velmor Daveziz", kProgram, RunKeys{parent + "\\Run", parent + "\\Approved"});
    const auto written = autostart.set_enabled(true);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().kind(), PlatformError::AutostartWrite);
    EXPECT_TRUE(written.error().display().starts_with("Autostart-Eintrag konnte nicht geschrieben werden: "))
        << written.error().display();
    // The failed write left no Run key, and a missing key counts as "not registered".
    EXPECT_EQ(autostart.is_enabled(), Result<bool>(false));
    // With no key there is nothing to remove, which is a success.
    EXPECT_TRUE(autostart.set_enabled(false).has_value());
    // RegDeleteKeyW refuses a key that has subkeys, so its success also shows that neither `Run`
    // nor `Approved` was left behind.
    EXPECT_EQ(::RegDeleteKeyW(HKEY_CURRENT_USER, wide_from_utf8(parent).c_str()), ERROR_SUCCESS);
}

TEST(RunKeyFailures, AKeyThatCannotBeOpenedIsAReadErrorNotAnAnswer) {
    // A key name beyond the registry's 255 characters cannot be opened: that is no "not registered".
    const std::string too_long = "Software\\" + std::string(300, 'x');
    // Both keys get the bad name, so neither one can be read in place of the other.
    RunKeyAutostart autostart("Velmor Daveziz", kProgram, RunKeys{too_long, too_long});
    const auto read = autostart.is_enabled();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind(), PlatformError::AutostartRead);
    EXPECT_TRUE(read.error().display().starts_with("Autostart-Eintrag konnte nicht gelesen werden: "))
        << read.error().display();
    // Disabling must tell this apart from the missing key of the test before, which counts as
    // done: here nobody can say whether an entry remains, so it fails.
    const auto removed = autostart.set_enabled(false);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().kind(), PlatformError::AutostartWrite);
}

// ---- directories

Environment env_of(std::map<std::string, std::string> vars) {
    // Names are matched exactly, case included, unlike the variables of Windows itself; a row must
    // spell them as the platform code asks for them.
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        const auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

TEST(WindowsDirectories, FollowTheVariables) {
    struct Case {
        std::map<std::string, std::string> vars;
        std::optional<fs::path> data;
        fs::path runtime;
    };
    // The expected folder when neither TMP nor TEMP is usable. It comes from the running system
    // because it differs from machine to machine.
    const fs::path temp = fs::temp_directory_path() / "de.velmor.daveziz";
    // TMP wins over TEMP: the first row has both and gets `D:\tmp`, the second has only TEMP and
    // gets `E:\temp`. `\tmp` lacks a drive, while `C:Roaming` and `C:` depend on the drive's
    // current folder, so none of them is absolute. A missing data folder is nullopt, but the
    // runtime folder always has a value.
    const Case cases[] = {
        {{{"APPDATA", "C:\\Users\\Jürgen\\AppData\\Roaming"}, {"TMP", "D:\\tmp"}, {"TEMP", "E:\\temp"}},
         fs::path(L"C:\\Users\\J\u00fcrgen\\AppData\\Roaming\\de.velmor.daveziz"),
         fs::path(L"D:\\tmp\\de.velmor.daveziz")},
        {{{"APPDATA", "\\\\server\\profiles\\anna"}, {"TEMP", "E:\\temp"}},
         fs::path(L"\\\\server\\profiles\\anna\\de.velmor.daveziz"),
         fs::path(L"E:\\temp\\de.velmor.daveziz")},
        // Without a drive or a share a folder is not the user's: none is taken.
        {{{"APPDATA", "Roaming"}, {"TMP", "\\tmp"}}, std::nullopt, temp},
        {{{"APPDATA", "C:Roaming"}, {"TMP", "C:"}}, std::nullopt, temp},
        {{{"APPDATA", ""}, {"TMP", ""}}, std::nullopt, temp},
        {{}, std::nullopt, temp},
    };
    for (const Case& c : cases) {
        const Environment env = env_of(c.vars);
        EXPECT_EQ(data_directory(env, "de.velmor.daveziz"), c.data);
        EXPECT_EQ(runtime_directory(env, "de.velmor.daveziz"), c.runtime);
    }
}

// Asks the shell directly, as an independent source for the values the process environment must
// return.
std::optional<fs::path> known(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::optional<fs::path> result;
    // The text is copied before the shell's buffer is freed. The free below runs on failure too,
    // where the pointer may be null, which CoTaskMemFree accepts.
    if (SUCCEEDED(::SHGetKnownFolderPath(id, 0, nullptr, &path))) result = fs::path(std::wstring(path));
    ::CoTaskMemFree(path);
    return result;
}

TEST(WindowsDirectories, TheProcessEnvironmentTakesTheAppDataFoldersFromTheShell) {
    const auto roaming = known(FOLDERID_RoamingAppData);
    const auto local = known(FOLDERID_LocalAppData);
    // Both are dereferenced below, so the test has to stop here if either is missing.
    ASSERT_TRUE(roaming && local);
    // A variable changed by whoever started the program does not move the data.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"APPDATA", L"C:\\elsewhere"));
    // Made after APPDATA was changed, so an implementation that reads the variable would return
    // `C:\elsewhere` and fail the next check.
    const Environment env = process_environment();
    EXPECT_EQ(env("APPDATA"), proxy_core::util::path_to_utf8(*roaming));
    EXPECT_EQ(env("LOCALAPPDATA"), proxy_core::util::path_to_utf8(*local));
    EXPECT_EQ(data_directory(env, "de.velmor.daveziz"), *roaming / "de.velmor.daveziz");
    ::SetEnvironmentVariableW(L"APPDATA", roaming->c_str());

    // Other names are the variables, read in UTF-16.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMOR_TEST_NAME", L"J\u00fcrgen \U0001F9B7"));
    // The character beyond the 16-bit range is a surrogate pair in UTF-16 and must become a single
    // four-byte UTF-8 sequence.
    EXPECT_EQ(env("VELMOR_TEST_NAME"), std::optional<std::string>("Jürgen \xf0\x9f\xa6\xb7"));
    // Long enough to need a larger buffer than a short value does; a cut-off result would differ
    // in length.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMOR_TEST_NAME", std::wstring(1000, L'x').c_str()));
    EXPECT_EQ(env("VELMOR_TEST_NAME"), std::optional<std::string>(std::string(1000, 'x')));
    // A null value deletes the variable, which must read as nullopt and not as an empty string.
    ASSERT_TRUE(::SetEnvironmentVariableW(L"VELMOR_TEST_NAME", nullptr));
    EXPECT_EQ(env("VELMOR_TEST_NAME"), std::nullopt);
}

TEST(WindowsProgram, ProgramFileIsThisProgram) {
    const fs::path self = program_file();
    EXPECT_TRUE(self.is_absolute()) << proxy_core::util::path_to_utf8(self);
    // Bound to the name of the test executable: renaming the build target means changing this
    // line.
    EXPECT_EQ(self.filename(), fs::path(L"platform_windows_test.exe"));
    EXPECT_TRUE(fs::is_regular_file(self));
}

TEST(WindowsProgram, CommandLinesSplitBackIntoTheSameArguments) {
    // The program path comes first because CommandLineToArgvW reads the first argument by simpler
    // rules, without backslash escapes. The awkward texts follow it, where the full rules apply.
    const std::vector<std::string> argv = {
        "C:\\Program Files\\Velmor Daveziz\\velmor-daveziz.exe",
        "",
        "plain",
        "two words",
        "trailing\\",
        "trailing space\\",
        "say \"hi\"",
        "x\\\"y",
        "\\\\server\\share\\",
        "Jürgen \xf0\x9f\xa6\xb7",
        "tab\there",
    };
    const std::wstring line = wide_from_utf8(command_line_of(argv));
    int count = 0;
    LPWSTR* split = ::CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(split, nullptr);
    std::vector<std::string> back;
    // Each argument is copied out before the LocalFree below, which releases the pointer array and
    // its strings as one block.
    for (int i = 0; i < count; ++i) back.push_back(utf8_from_wide(split[i]));
    ::LocalFree(split);
    EXPECT_EQ(back, argv) << utf8_from_wide(line);
}

// ---- the opener

struct ShellRecord {
    std::vector<std::wstring> opened;
    std::vector<std::wstring> selected;
    // A default error code means success. A test can set either field after the opener is built,
    // because the lambdas read it at the time of the call.
    std::error_code open_fails;
    std::error_code select_fails;

    // The lambdas hold `this`, so the record must outlive the opener made from them and must not
    // be moved; the tests declare it first for that reason.
    ShellCalls calls() {
        return ShellCalls{
            [this](const std::wstring& target) {
                // Noted before the result is returned, so failed calls appear in the list too.
                opened.push_back(target);
                return open_fails;
            },
            [this](const std::wstring& item) {
                selected.push_back(item);
                return select_fails;
            },
        };
    }
};

// The system category lets the code be turned into the system's own message for that Win32 error.
std::error_code win32(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

TEST(ShellOpener, AddressesReachTheShellUnchangedAndNothingElseDoes) {
    ShellRecord shell;
    const auto opener = make_shell_opener(shell.calls());
    for (const char* address : {"https://velmor.de/hilfe?x=1&y=\"2\"", "mailto:praxis@example.org", "tel:+43123",
                                "file:///C:/Befunde/2026"}) {
        EXPECT_TRUE(opener->open_url(address).has_value()) << address;
    }
    // Comparing the whole list shows that order, quotes and `&` arrive untouched, with nothing
    // escaped or added.
    EXPECT_EQ(shell.opened,
              (std::vector<std::wstring>{L"https://velmor.de/hilfe?x=1&y=\"2\"", L"mailto:praxis@example.org",
                                         L"tel:+43123", L"file:///C:/Befunde/2026"}));
    // Texts the shell would run as a program or open as a file.
    for (const char* text : {"calc", "C:\\Windows\\System32\\calc.exe", "C:calc.exe", "\\\\server\\share\\x.exe", "",
                             " https://velmor.de", "https://velmor.de x.exe", "1https://x", "ht!tp://x"}) {
        // `C:calc.exe` has the shape of an address with the one-letter scheme `C`, but is a drive
        // path and must be refused. `1https` starts with a digit and `ht!tp` has a character no
        // scheme may contain; a space is refused both in front and inside.
        const auto refused = opener->open_url(text);
        ASSERT_FALSE(refused.has_value()) << text;
        EXPECT_EQ(refused.error(), PlatformError(PlatformError::Open, "keine gültige Adresse")) << text;
    }
    // Still the four accepted addresses: refusal happens before the shell is called.
    EXPECT_EQ(shell.opened.size(), 4u);

    shell.open_fails = win32(ERROR_FILE_NOT_FOUND);
    const auto failed = opener->open_url("https://velmor.de");
    ASSERT_FALSE(failed.has_value());
    // The expected detail is built with the same helper, because the system's message depends on
    // its language.
    EXPECT_EQ(failed.error(),
              PlatformError(PlatformError::Open, proxy_core::util::system_text(win32(ERROR_FILE_NOT_FOUND))));
}

TEST(ShellOpener, RevealSelectsTheItemOrOpensItsFolder) {
    TempDir dir;
    write_file(dir / "Befund 1.gdt", "x");
    ShellRecord shell;
    const auto opener = make_shell_opener(shell.calls());
    ASSERT_TRUE(opener->reveal(dir / "Befund 1.gdt").has_value());
    // The shell gets an absolute path in native form, so the result does not depend on the working
    // directory.
    EXPECT_EQ(shell.selected, std::vector<std::wstring>{fs::absolute(dir / "Befund 1.gdt").native()});
    EXPECT_TRUE(shell.opened.empty());

    shell.select_fails = win32(ERROR_NOT_SUPPORTED);
    // Selecting fails now, yet reveal succeeds by opening the containing folder instead.
    ASSERT_TRUE(opener->reveal(dir / "Befund 1.gdt").has_value());
    EXPECT_EQ(shell.opened, std::vector<std::wstring>{fs::absolute(dir.path()).native()});

    // `select_fails` is still set, so both ways are closed and only now does reveal report an
    // error.
    shell.open_fails = win32(ERROR_ACCESS_DENIED);
    const auto failed = opener->reveal(dir / "Befund 1.gdt");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), PlatformError::Reveal);

    // What is not there is not handed to the shell.
    shell.selected.clear();
    // Failed calls were recorded as well, so both lists are emptied before checking that a missing
    // file adds nothing.
    shell.opened.clear();
    const auto missing = opener->reveal(dir / "weg.gdt");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), PlatformError::Reveal);
    EXPECT_TRUE(missing.error().display().starts_with("Datei konnte nicht im Dateimanager gezeigt werden: "));
    EXPECT_TRUE(shell.selected.empty() && shell.opened.empty());
}

TEST(ShellOpener, TheSystemShellRefusesWhatItCannotOpen) {
    const auto opener = make_shell_opener();
    TempDir dir;
    // Neither the folder `weg` nor the file exists, so the address passes the form check and it is
    // the shell that must refuse it.
    const std::string missing = "file:///" + proxy_core::util::path_to_utf8(fs::absolute(dir / "weg" / "x.txt"));
    const auto not_there = opener->open_url(missing);
    ASSERT_FALSE(not_there.has_value()) << missing;
    EXPECT_EQ(not_there.error().kind(), PlatformError::Open);
    EXPECT_TRUE(not_there.error().display().starts_with("Adresse konnte nicht geöffnet werden: "));

    // An error code converts to true when it holds an error, so this expects the selection to
    // fail.
    EXPECT_TRUE(system_shell().select((dir / "weg.gdt").native()));
}

}  // namespace
}  // namespace velmor_daveziz_lib::platform
