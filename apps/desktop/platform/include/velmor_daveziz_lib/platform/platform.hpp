// The program's facilities of the operating system, each behind a small interface with its Linux
// form: the start at login, opening addresses and showing files, the program's directories and its
// restart. (Installing an update is the updater's own installer.)
//
// Contract:
//   * Autostart is an XDG autostart entry "<identifier>.desktop" in $XDG_CONFIG_HOME/autostart
//     (~/.config/autostart when unset or not absolute). It starts the program's own file without
//     arguments. is_enabled() is true when the entry exists and is not switched off by the user
//     ("Hidden=true" or "X-GNOME-Autostart-enabled=false", as session settings write it); enabling
//     writes the entry whole (temporary file, fsync, rename), disabling removes it; both are
//     idempotent. A failure to read or write is an error, never "not registered".
//   * The opener hands an address to the desktop's default program (GIO), and shows a file in the
//     file manager (the FileManager1 ShowItems call on the session bus; without a file manager
//     service, the containing folder is opened).
//   * Directories: the data directory is $XDG_DATA_HOME/<identifier>, or ~/.local/share/<identifier>
//     when XDG_DATA_HOME is unset or not absolute; none without either. The runtime directory
//     (for files other programs read while we run, such as tray images) is
//     $XDG_RUNTIME_DIR/<identifier>, or a directory in the system's temporary directory.
//   * restart() replaces the running program with a fresh start of its own file and the same
//     arguments; it returns only when that failed.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

class Opener {
public:
    virtual ~Opener() = default;
    virtual Result<void> open_url(const std::string& url) = 0;
    virtual Result<void> reveal(const std::filesystem::path& path) = 0;
};
std::unique_ptr<Opener> make_gio_opener();
// Opens a local file or folder with the desktop's default program (a folder in the file manager)
// through the opener's open_url with the path's file: address. The path's metadata is read first,
// so a path that does not exist fails (Open, with the system's text) without asking the opener.
// Without an opener (no desktop to hand it to) it fails with Open "kein Dateimanager".
Result<void> open_path(Opener* opener, const std::filesystem::path& path);


std::optional<std::filesystem::path> data_directory(const Environment& env, std::string_view identifier);
std::filesystem::path runtime_directory(const Environment& env, std::string_view identifier);

// The running program's own file (/proc/self/exe).
std::filesystem::path program_file();

// Replaces the process by a new start of program_file() with `argv` (argv[0] included). Returns
// only on failure.
PlatformError restart(const std::vector<std::string>& argv);

}  // namespace velmor_daveziz_lib::platform
