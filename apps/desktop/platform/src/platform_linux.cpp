// The Linux form of the platform layer:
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
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "proxy_core/fsutil/replace_file.hpp"
#include "proxy_core/util/system_error.hpp"
#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"

namespace fs = std::filesystem;

namespace velmor_daveziz_lib::platform {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::platform";

std::optional<fs::path> absolute_var(const Environment& env, const char* name) {
    const auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path p(*value);
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

std::optional<fs::path> home(const Environment& env) { return absolute_var(env, "HOME"); }

std::string trim(std::string_view s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return std::string(s.substr(b, e - b + 1));
}

// Quoting of the Exec key: the path in double quotes with the reserved characters escaped.
std::string exec_quoted(const fs::path& program) {
    std::string out = "\"";
    for (char c : program.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// GIO's and GLib's file errors in the classes of the system's codes, so that staff read them in
// German as every other system error.
proxy_core::util::SystemErrorKind kind_of_gerror(const GError& error) {
    using K = proxy_core::util::SystemErrorKind;
    if (error.domain == G_IO_ERROR) {
        switch (error.code) {
            case G_IO_ERROR_NOT_FOUND: return K::NotFound;
            case G_IO_ERROR_EXISTS: return K::Exists;
            case G_IO_ERROR_IS_DIRECTORY: return K::IsADirectory;
            case G_IO_ERROR_NOT_DIRECTORY: return K::NotADirectory;
            case G_IO_ERROR_NOT_EMPTY: return K::NotEmpty;
            case G_IO_ERROR_FILENAME_TOO_LONG: return K::NameTooLong;
            case G_IO_ERROR_INVALID_FILENAME: return K::InvalidName;
            case G_IO_ERROR_TOO_MANY_LINKS: return K::LinkLoop;
            case G_IO_ERROR_NO_SPACE: return K::NoSpace;
            case G_IO_ERROR_INVALID_ARGUMENT: return K::InvalidArgument;
            case G_IO_ERROR_PERMISSION_DENIED: return K::AccessDenied;
            case G_IO_ERROR_NOT_SUPPORTED: return K::NotSupported;
            case G_IO_ERROR_CANCELLED: return K::Cancelled;
            case G_IO_ERROR_READ_ONLY: return K::ReadOnly;
            case G_IO_ERROR_TIMED_OUT: return K::TimedOut;
            case G_IO_ERROR_BUSY: return K::InUse;
            case G_IO_ERROR_WOULD_BLOCK: return K::TryAgain;
            case G_IO_ERROR_TOO_MANY_OPEN_FILES: return K::TooManyOpenFiles;
            case G_IO_ERROR_HOST_NOT_FOUND:
            case G_IO_ERROR_HOST_UNREACHABLE:
            case G_IO_ERROR_NETWORK_UNREACHABLE: return K::NetworkPathGone;
            default: return K::Other;
        }
    }
    if (error.domain == G_FILE_ERROR) {
        switch (error.code) {
            case G_FILE_ERROR_EXIST: return K::Exists;
            case G_FILE_ERROR_ISDIR: return K::IsADirectory;
            case G_FILE_ERROR_ACCES: return K::AccessDenied;
            case G_FILE_ERROR_NAMETOOLONG: return K::NameTooLong;
            case G_FILE_ERROR_NOENT: return K::NotFound;
            case G_FILE_ERROR_NOTDIR: return K::NotADirectory;
            case G_FILE_ERROR_ROFS: return K::ReadOnly;
            case G_FILE_ERROR_LOOP: return K::LinkLoop;
            case G_FILE_ERROR_NOSPC: return K::NoSpace;
            case G_FILE_ERROR_NOMEM: return K::OutOfMemory;
            case G_FILE_ERROR_INVAL: return K::InvalidArgument;
            case G_FILE_ERROR_PERM: return K::NotPermitted;
            case G_FILE_ERROR_IO: return K::DeviceIo;
            default: return K::Other;
        }
    }
    return K::Other;
}

struct GErrorText {
    GError* error = nullptr;
    ~GErrorText() {
        if (error) g_error_free(error);
    }
    // The German text for staff; detail() is the library's own text, for the log.
    std::string detail() const {
        if (!error) return "unbekannter Fehler";
        return fmt::format("{} [{} {}]", error->message, g_quark_to_string(error->domain), error->code);
    }
    std::string text() const {
        if (!error) return "unbekannter Fehler";
        const std::string_view german = proxy_core::util::system_text(kind_of_gerror(*error));
        if (!german.empty()) return std::string(german);
        return fmt::format("Systemfehler {} ({})", error->code, g_quark_to_string(error->domain));
    }
};

class GioOpener final : public Opener {
public:
    Result<void> open_url(const std::string& url) override {
        GErrorText err;
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err.error)) {
            VELMOR_LOG_WARN(kTarget, "Adresse konnte nicht geöffnet werden", {"error", err.detail()});
            return std::unexpected(PlatformError(PlatformError::Open, err.text()));
        }
        return {};
    }

    Result<void> reveal(const fs::path& path) override {
        GFile* file = g_file_new_for_path(path.c_str());
        char* uri = g_file_get_uri(file);
        g_object_unref(file);
        const std::string file_uri = uri;
        g_free(uri);

        GErrorText bus_err;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &bus_err.error);
        if (bus != nullptr) {
            const char* items[] = {file_uri.c_str(), nullptr};
            GErrorText call_err;
            GVariant* result = g_dbus_connection_call_sync(
                bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                "ShowItems", g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                &call_err.error);
            g_object_unref(bus);
            if (result != nullptr) {
                g_variant_unref(result);
                return {};
            }
            VELMOR_LOG_DEBUG(kTarget, "Dateimanager-Dienst nicht erreichbar, Ordner wird geöffnet",
                             {"error", call_err.detail()});
        }
        // Without a file manager service, the folder that holds the item.
        const fs::path folder = fs::is_directory(path) ? path : path.parent_path();
        GFile* dir = g_file_new_for_path(folder.c_str());
        char* dir_uri = g_file_get_uri(dir);
        g_object_unref(dir);
        GErrorText err;
        const bool ok = g_app_info_launch_default_for_uri(dir_uri, nullptr, &err.error);
        g_free(dir_uri);
        if (!ok) {
            VELMOR_LOG_WARN(kTarget, "Ordner konnte nicht geöffnet werden", {"error", err.detail()});
            return std::unexpected(PlatformError(PlatformError::Reveal, err.text()));
        }
        return {};
    }
};

}  // namespace

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        if (v == nullptr) return std::nullopt;
        return std::string(v);
    };
}

std::optional<fs::path> autostart_entry(const Environment& env, std::string_view identifier) {
    std::optional<fs::path> config = absolute_var(env, "XDG_CONFIG_HOME");
    if (!config) {
        const auto h = home(env);
        if (!h) return std::nullopt;
        config = *h / ".config";
    }
    return *config / "autostart" / (std::string(identifier) + ".desktop");
}

std::string autostart_desktop_entry(const fs::path& program, std::string_view name) {
    return fmt::format(
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name={}\n"
        "Exec={}\n"
        "Icon={}\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n",
        name, exec_quoted(program), "velmor-daveziz");
}

XdgAutostart::XdgAutostart(fs::path entry, fs::path program, std::string name)
    : entry_(std::move(entry)), program_(std::move(program)), name_(std::move(name)) {}

Result<bool> XdgAutostart::is_enabled() const {
    std::error_code ec;
    const bool exists = fs::exists(entry_, ec);
    if (ec) return std::unexpected(PlatformError(PlatformError::AutostartRead, proxy_core::util::system_text(ec)));
    if (!exists) return false;
    std::ifstream in(entry_);
    if (!in)
        return std::unexpected(PlatformError(PlatformError::AutostartRead,
                                             proxy_core::util::system_text(proxy_core::util::errno_code(errno))));
    std::string line;
    bool in_main_group = false;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.starts_with('[')) {
            in_main_group = t == "[Desktop Entry]";
            continue;
        }
        if (!in_main_group) continue;
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(std::string_view(t).substr(0, eq));
        const std::string value = trim(std::string_view(t).substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    if (in.bad())
        return std::unexpected(PlatformError(PlatformError::AutostartRead,
                                             proxy_core::util::system_text(proxy_core::util::errno_code(errno))));
    return true;
}

Result<void> XdgAutostart::set_enabled(bool enabled) {
    std::error_code ec;
    if (!enabled) {
        fs::remove(entry_, ec);
        if (ec) return std::unexpected(PlatformError(PlatformError::AutostartWrite, proxy_core::util::system_text(ec)));
        return {};
    }
    fs::create_directories(entry_.parent_path(), ec);
    if (ec) return std::unexpected(PlatformError(PlatformError::AutostartWrite, proxy_core::util::system_text(ec)));
    const auto written = proxy_core::fsutil::replace_file(entry_, entry_.filename().string() + ".tmp",
                                                          autostart_desktop_entry(program_, name_), 0644);
    if (!written) return std::unexpected(PlatformError(PlatformError::AutostartWrite, written.error().display()));
    return {};
}

std::unique_ptr<Opener> make_gio_opener() { return std::make_unique<GioOpener>(); }

Result<void> open_path(Opener* opener, const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (!ec) (void)fs::status(absolute, ec);  // only whether the metadata can be read
    if (ec) return std::unexpected(PlatformError(PlatformError::Open, proxy_core::util::system_text(ec)));
    GErrorText err;
    char* uri = g_filename_to_uri(absolute.c_str(), nullptr, &err.error);
    if (uri == nullptr) return std::unexpected(PlatformError(PlatformError::Open, err.text()));
    const std::string address = uri;
    g_free(uri);
    if (opener == nullptr) return std::unexpected(PlatformError(PlatformError::Open, "kein Dateimanager"));
    return opener->open_url(address);
}

std::optional<fs::path> data_directory(const Environment& env, std::string_view identifier) {
    if (const auto data = absolute_var(env, "XDG_DATA_HOME")) return *data / std::string(identifier);
    if (const auto h = home(env)) return *h / ".local" / "share" / std::string(identifier);
    return std::nullopt;
}

fs::path runtime_directory(const Environment& env, std::string_view identifier) {
    if (const auto run = absolute_var(env, "XDG_RUNTIME_DIR")) return *run / std::string(identifier);
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    return tmp / fmt::format("{}-{}", identifier, ::getuid());
}

fs::path program_file() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : self;
}

PlatformError restart(const std::vector<std::string>& argv) {
    const fs::path self = program_file();
    if (self.empty()) return PlatformError(PlatformError::Restart, "Programmdatei nicht gefunden");
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    if (args.empty()) args.push_back(const_cast<char*>(self.c_str()));
    args.push_back(nullptr);
    ::execv(self.c_str(), args.data());
    return PlatformError(PlatformError::Restart, proxy_core::util::system_text(proxy_core::util::errno_code(errno)));
}

}  // namespace velmor_daveziz_lib::platform
