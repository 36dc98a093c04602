// The program's facilities of the operating system, each behind a small interface with a Linux and
// a Windows form (the build takes the one of the system it builds for): the start at login,
// opening addresses and showing files, the program's directories and its restart. (Installing an
// update is the updater's own installer.)
//
// Autostart starts the program's own file at login, without arguments; `is_enabled()` is true when
// the entry is there and the user has not switched it off in the system's settings. Enabling and
// disabling are idempotent, and a failure to read or write is an error, never "not registered" (on
// Windows a switch made just before a power loss may be lost). The opener hands an address to the
// desktop's default program and shows a file in the file manager, or else opens its folder; on
// Windows a text that is no absolute address is refused, so that the shell never takes it for a
// program to run. The data and runtime directories are the per-user places the system keeps for
// them. restart() starts the program's own file anew with the same arguments and returns only
// when that failed; on Windows both processes run for a moment. How each form does it is told in
// platform_linux.cpp and platform_windows.cpp.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velmor_daveziz_lib::platform {

class PlatformError {
public:
    enum Kind {
        AutostartRead,   // "Autostart-Eintrag konnte nicht gelesen werden: {}"
        AutostartWrite,  // "Autostart-Eintrag konnte nicht geschrieben werden: {}"
        Open,            // "Adresse konnte nicht geöffnet werden: {}"
        Reveal,          // "Datei konnte nicht im Dateimanager gezeigt werden: {}"
        Restart,         // "Neustart fehlgeschlagen: {}"
        SingleInstance,  // "Die laufende Instanz ist nicht erreichbar: {}"
        Installer,       // "Das Installationsprogramm konnte nicht gestartet werden: {}"
    };
    PlatformError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::string display() const;
    friend bool operator==(const PlatformError&, const PlatformError&) = default;

private:
    Kind kind_;
    std::string detail_;
};

template <class T>
using Result = std::expected<T, PlatformError>;

// Reads an environment variable; none when unset. Tests give their own.
using Environment = std::function<std::optional<std::string>(const char* name)>;
Environment process_environment();

class Autostart {
public:
    virtual ~Autostart() = default;
    virtual Result<bool> is_enabled() const = 0;
    virtual Result<void> set_enabled(bool enabled) = 0;
};

#ifndef _WIN32
class XdgAutostart final : public Autostart {
public:
    // `entry` is the .desktop file, `program` the file it starts.
    XdgAutostart(std::filesystem::path entry, std::filesystem::path program, std::string name);
    Result<bool> is_enabled() const override;
    Result<void> set_enabled(bool enabled) override;

    const std::filesystem::path& entry() const { return entry_; }

private:
    std::filesystem::path entry_;
    std::filesystem::path program_;
    std::string name_;
};

// The entry's path for the given environment.
std::optional<std::filesystem::path> autostart_entry(const Environment& env, std::string_view identifier);
// The text of the entry that starts `program`.
std::string autostart_desktop_entry(const std::filesystem::path& program, std::string_view name);
#else
// The keys below the current user's hive (HKEY_CURRENT_USER) that hold the entry and the user's
// switch-off; tests give keys of their own where they make a key fail.
struct RunKeys {
    std::string run = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
    std::string approved = "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";
};

class RunKeyAutostart final : public Autostart {
public:
    // `value_name` names the entry, `program` is the file it starts.
    RunKeyAutostart(std::string value_name, std::filesystem::path program, RunKeys keys = {});
    Result<bool> is_enabled() const override;
    Result<void> set_enabled(bool enabled) override;

private:
    std::string value_name_;
    std::filesystem::path program_;
    RunKeys keys_;
};

// The text of the Run value that starts `program` without arguments: the path in double quotes
// (Windows paths hold no double quote).
std::string run_key_command(const std::filesystem::path& program);
#endif

class Opener {
public:
    virtual ~Opener() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> reveal(const std::filesystem::path& path) = 0;
};
#ifndef _WIN32
std::unique_ptr<Opener> make_gio_opener();
#else
// The two calls the Windows opener makes of the shell, each answering the system's code (empty on
// success). `open` opens a target (an address, or a folder's path) with its default handler;
// `select` shows an existing item selected in its folder. Tests give their own.
struct ShellCalls {
    std::function<std::error_code(const std::wstring& target)> open;
    std::function<std::error_code(const std::wstring& item)> select;
};
// ShellExecuteExW (verb "open", no parameters, no error dialogs) and SHOpenFolderAndSelectItems,
// each with COM set up on the calling thread for the call.
ShellCalls system_shell();
std::unique_ptr<Opener> make_shell_opener(ShellCalls calls = system_shell());
#endif
// Opens a local file or folder with the desktop's default program (a folder in the file manager)
// through the opener's open_url with the path's file: address. The path's metadata is read first,
// so a path that does not exist fails (Open, with the system's text) without asking the opener.
// Without an opener (no desktop to hand it to) it fails with Open "kein Dateimanager".
Result<void> open_path(Opener* opener, const std::filesystem::path& path);

std::optional<std::filesystem::path> data_directory(const Environment& env, std::string_view identifier);
std::filesystem::path runtime_directory(const Environment& env, std::string_view identifier);

// The running program's own file (/proc/self/exe; on Windows the module's file name).
std::filesystem::path program_file();

// Replaces the process by a new start of program_file() with `argv` (argv[0] included). Returns
// only on failure. (On Windows: a new process, then this one ends; see platform_windows.cpp.)
PlatformError restart(const std::vector<std::string>& argv);

#ifdef _WIN32
// Starts `program` with `argv` (argv[0] included; none: the program's path) as a process of its
// own and then ends this one: `end` runs first (the program's exit handling; it may end the
// process itself), then the log is flushed and the process exits with code 0. Returns only when the
// start failed, as an error of `kind`. restart() and the installer hand-off are its two uses.
PlatformError start_then_end(const std::filesystem::path& program, const std::vector<std::string>& argv,
                             PlatformError::Kind kind, const std::function<void()>& end = {});
#endif

// The command line that Windows' own reading of a command line (CommandLineToArgvW, the C
// runtime's) splits back into exactly `argv`: each argument in double quotes where it is empty or
// holds a space, a tab or a double quote, with the backslashes before a quote doubled. (The first
// argument is read by simpler rules; a program's path, which holds no double quote and does not end
// in a backslash, comes back unchanged too.) A pure function on every system, so its rules are
// tested everywhere.
std::string command_line_of(const std::vector<std::string>& argv);

}  // namespace velmor_daveziz_lib::platform
