// The Windows form of the platform layer: the Run key, the shell, the known folders, the module's
// file and a restart by a new process.
//
//   * Autostart is the value named by the program (its product name) under the current user's
//     key Software\Microsoft\Windows\CurrentVersion\Run, holding the program's own file in
//     double quotes, without arguments. is_enabled() is true when that value exists as a text and
//     the user has not switched it off: a value of the same name under
//     ...\Explorer\StartupApproved\Run whose first byte is odd (0x03, as Task Manager and the
//     settings write it; 0x02 and 0x06 are "on") counts as off. Enabling writes the value (one
//     registry write, whole or not at all) and then removes such a switch-off, so that the entry
//     is on again; disabling removes the Run value. Both are idempotent; a missing key reads as
//     "not registered", every other failure to read or write is an error. The registry reaches
//     the disk in its own time (a flush per write is what Windows advises against), so unlike the
//     Linux entry a switch made just before a power loss may be lost.
//   * The opener hands an address to the shell (ShellExecuteExW, verb "open", no parameters, no
//     command line of ours), and shows a file selected in its folder (SHOpenFolderAndSelectItems;
//     when that fails, the folder is opened). Only an absolute address reaches the shell: a
//     scheme of two characters at least (a letter, then letters, digits, "+", "-", "."; one letter
//     would be a drive), a colon, and no space or control character anywhere. Any other text
//     would be taken by the shell as a program to run ("calc", "C:\x.exe") and is refused with
//     Open "keine gültige Adresse". What the default handler of a scheme then does with the
//     address (a file: address of a program runs it) is the shell's.
//   * Directories: the data directory is %APPDATA%\<identifier>, the runtime directory
//     %TMP%\<identifier> (else %TEMP%, else the system's temporary directory). In the process's
//     environment, APPDATA and LOCALAPPDATA are answered by the shell's known folders
//     (FOLDERID_RoamingAppData, FOLDERID_LocalAppData), which the variables normally copy: a
//     variable a parent process changed does not move the data. Texts are read in UTF-16 and
//     given as UTF-8.
//   * restart() cannot replace the process: it starts the program's own file anew with the same
//     arguments (quoted by command_line_of) and then ends this process with exit code 0; it
//     returns only when the start failed. For a moment both processes run; the new one must not
//     rely on the old one being gone.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>
#include <knownfolders.h>

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"
#include "velmor_daveziz_lib/platform/platform.hpp"

namespace fs = std::filesystem;

namespace velmor_daveziz_lib::platform {

namespace {

constexpr std::string_view kTarget = "velmor_daveziz_lib::platform";

using proxy_core::util::utf8_from_wide;
using proxy_core::util::wide_from_utf8;

std::error_code win32_code(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

std::string text_of(LSTATUS status) { return proxy_core::util::system_text(win32_code(static_cast<DWORD>(status))); }

// A folder given in full: a drive with its root (C:\...) or a share (\\server\...), where a
// redirected profile lives. (The C++ library of mingw-w64 takes no share's path as absolute.)
bool is_full_path(const std::wstring& p) {
    const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
    if (p.size() < 3) return false;
    const bool drive = ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':';
    if (drive) return separator(p[2]);
    return separator(p[0]) && separator(p[1]) && !separator(p[2]);
}

std::optional<fs::path> absolute_var(const Environment& env, const char* name) {
    const auto value = env(name);
    if (!value || value->empty()) return std::nullopt;
    fs::path p = proxy_core::util::path_from_utf8(*value);
    if (!is_full_path(p.native())) return std::nullopt;
    return p;
}

// An open registry key, closed when it goes.
struct Key {
    HKEY handle = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle != nullptr) ::RegCloseKey(handle);
    }
};

// Opens a key of the current user; ERROR_FILE_NOT_FOUND when it (or a key above it) is missing.
LSTATUS open_key(const std::string& path, REGSAM access, Key& key) {
    return ::RegOpenKeyExW(HKEY_CURRENT_USER, wide_from_utf8(path).c_str(), 0, access, &key.handle);
}

// COM on the calling thread for one shell call. A thread that has COM in the other apartment
// model already keeps it (RPC_E_CHANGED_MODE): the shell calls work there too.
struct ComScope {
    HRESULT result;
    ComScope() : result(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
    ComScope(const ComScope&) = delete;
    ComScope& operator=(const ComScope&) = delete;
    ~ComScope() {
        if (SUCCEEDED(result)) ::CoUninitialize();
    }
};

std::error_code shell_open(const std::wstring& target) {
    const ComScope com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.lpParameters = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return win32_code(::GetLastError());
    return {};
}

std::error_code shell_select(const std::wstring& item) {
    const ComScope com;
    PIDLIST_ABSOLUTE list = ::ILCreateFromPathW(item.c_str());
    if (list == nullptr) return win32_code(ERROR_FILE_NOT_FOUND);
    const HRESULT shown = ::SHOpenFolderAndSelectItems(list, 0, nullptr, 0);
    ::ILFree(list);
    if (FAILED(shown)) {
        // A Windows code inside the result is that code; any other result has none of its own.
        if (HRESULT_FACILITY(shown) == FACILITY_WIN32) return win32_code(HRESULT_CODE(shown));
        return win32_code(ERROR_GEN_FAILURE);
    }
    return {};
}

// An address the shell takes as one, not as a program or a file to run: a scheme of two or more
// characters (one letter would be a drive, "C:"), beginning with a letter, then letters, digits,
// "+", "-", ".", and a colon; no control character or space anywhere.
bool is_address(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(text[0])) return false;
    for (char c : text.substr(1, colon - 1)) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    for (char c : text) {
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

class ShellOpener final : public Opener {
public:
    explicit ShellOpener(ShellCalls calls) : calls_(std::move(calls)) {}

    Result<void> open_url(const std::string& url) override {
        if (!is_address(url)) return std::unexpected(PlatformError(PlatformError::Open, "keine gültige Adresse"));
        if (const std::error_code failed = calls_.open(wide_from_utf8(url))) {
            VELMOR_LOG_WARN(kTarget, "Adresse konnte nicht geöffnet werden",
                            {"error", proxy_core::util::system_detail(failed)});
            return std::unexpected(PlatformError(PlatformError::Open, proxy_core::util::system_text(failed)));
        }
        return {};
    }

    Result<void> reveal(const fs::path& path) override {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        fs::file_status status;
        if (!ec) status = fs::status(absolute, ec);
        if (ec) return std::unexpected(PlatformError(PlatformError::Reveal, proxy_core::util::system_text(ec)));
        const std::error_code not_selected = calls_.select(absolute.native());
        if (!not_selected) return {};
        VELMOR_LOG_DEBUG(kTarget, "Datei konnte nicht markiert werden, Ordner wird geöffnet",
                         {"error", proxy_core::util::system_detail(not_selected)});
        // Without the selection, the folder that holds the item.
        const fs::path folder = fs::is_directory(status) ? absolute : absolute.parent_path();
        if (const std::error_code failed = calls_.open(folder.native())) {
            VELMOR_LOG_WARN(kTarget, "Ordner konnte nicht geöffnet werden",
                            {"error", proxy_core::util::system_detail(failed)});
            return std::unexpected(PlatformError(PlatformError::Reveal, proxy_core::util::system_text(failed)));
        }
        return {};
    }

private:
    ShellCalls calls_;
};

// The user's switch-off in StartupApproved: the first byte odd.
bool switched_off(const std::vector<BYTE>& data) { return !data.empty() && (data[0] & 1) != 0; }

std::optional<fs::path> known_folder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    const HRESULT found = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    std::optional<fs::path> result;
    if (SUCCEEDED(found) && path != nullptr) result = fs::path(std::wstring(path));
    ::CoTaskMemFree(path);
    return result;
}

std::optional<std::string> variable(const char* name) {
    const std::wstring wide_name = wide_from_utf8(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return utf8_from_wide(value);
        }
        value.resize(n);  // n is the size needed, its terminating null included
    }
}

}  // namespace

Environment process_environment() {
    return [](const char* name) -> std::optional<std::string> {
        const std::string_view n(name);
        std::optional<fs::path> folder;
        if (n == "APPDATA") folder = known_folder(FOLDERID_RoamingAppData);
        if (n == "LOCALAPPDATA") folder = known_folder(FOLDERID_LocalAppData);
        if (folder) return proxy_core::util::path_to_utf8(*folder);
        return variable(name);
    };
}

// ---- autostart

std::string run_key_command(const fs::path& program) { return "\"" + proxy_core::util::path_to_utf8(program) + "\""; }

RunKeyAutostart::RunKeyAutostart(std::string value_name, fs::path program, RunKeys keys)
    : value_name_(std::move(value_name)), program_(std::move(program)), keys_(std::move(keys)) {}

Result<bool> RunKeyAutostart::is_enabled() const {
    const auto read_error = [](LSTATUS status) {
        return std::unexpected(PlatformError(PlatformError::AutostartRead, text_of(status)));
    };
    const std::wstring name = wide_from_utf8(value_name_);
    {
        Key run;
        LSTATUS status = open_key(keys_.run, KEY_QUERY_VALUE, run);
        if (status == ERROR_FILE_NOT_FOUND) return false;
        if (status != ERROR_SUCCESS) return read_error(status);
        DWORD type = 0;
        status = ::RegQueryValueExW(run.handle, name.c_str(), nullptr, &type, nullptr, nullptr);
        if (status == ERROR_FILE_NOT_FOUND) return false;
        if (status != ERROR_SUCCESS) return read_error(status);
        // Windows starts nothing from a value that is not a text.
        if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    }
    Key approved;
    LSTATUS status = open_key(keys_.approved, KEY_QUERY_VALUE, approved);
    if (status == ERROR_FILE_NOT_FOUND) return true;
    if (status != ERROR_SUCCESS) return read_error(status);
    std::vector<BYTE> data(16);
    for (;;) {
        DWORD size = static_cast<DWORD>(data.size());
        status = ::RegQueryValueExW(approved.handle, name.c_str(), nullptr, nullptr, data.data(), &size);
        if (status == ERROR_MORE_DATA) {
            data.resize(size);
            continue;
        }
        if (status == ERROR_FILE_NOT_FOUND) return true;
        if (status != ERROR_SUCCESS) return read_error(status);
        data.resize(size);
        return !switched_off(data);
    }
}

Result<void> RunKeyAutostart::set_enabled(bool enabled) {
    const auto write_error = [](LSTATUS status) {
        return std::unexpected(PlatformError(PlatformError::AutostartWrite, text_of(status)));
    };
    const std::wstring name = wide_from_utf8(value_name_);
    if (!enabled) {
        Key run;
        LSTATUS status = open_key(keys_.run, KEY_SET_VALUE, run);
        if (status == ERROR_FILE_NOT_FOUND) return {};
        if (status != ERROR_SUCCESS) return write_error(status);
        status = ::RegDeleteValueW(run.handle, name.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return write_error(status);
        return {};
    }
    {
        Key run;
        LSTATUS status = ::RegCreateKeyExW(HKEY_CURRENT_USER, wide_from_utf8(keys_.run).c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &run.handle, nullptr);
        if (status != ERROR_SUCCESS) return write_error(status);
        const std::wstring command = wide_from_utf8(run_key_command(program_));
        status = ::RegSetValueExW(run.handle, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                                  static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        if (status != ERROR_SUCCESS) return write_error(status);
    }
    // A switch-off by the user would keep the entry from starting: the user asked for it now.
    Key approved;
    LSTATUS status = open_key(keys_.approved, KEY_SET_VALUE, approved);
    if (status == ERROR_FILE_NOT_FOUND) return {};
    if (status != ERROR_SUCCESS) return write_error(status);
    status = ::RegDeleteValueW(approved.handle, name.c_str());
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) return write_error(status);
    return {};
}

// ---- opener

ShellCalls system_shell() { return ShellCalls{shell_open, shell_select}; }

std::unique_ptr<Opener> make_shell_opener(ShellCalls calls) { return std::make_unique<ShellOpener>(std::move(calls)); }

Result<void> open_path(Opener* opener, const fs::path& path) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (!ec) (void)fs::status(absolute, ec);  // only whether the metadata can be read
    if (ec) return std::unexpected(PlatformError(PlatformError::Open, proxy_core::util::system_text(ec)));
    // The shell's own form of a file: address (percent signs, spaces and the like escaped).
    std::wstring address(absolute.native().size() * 3 + 16, L'\0');
    DWORD length = static_cast<DWORD>(address.size());
    HRESULT made = ::UrlCreateFromPathW(absolute.c_str(), address.data(), &length, 0);
    if (made == E_POINTER) {  // too small: `length` is the size it needs
        address.resize(length + 1);
        length = static_cast<DWORD>(address.size());
        made = ::UrlCreateFromPathW(absolute.c_str(), address.data(), &length, 0);
    }
    if (FAILED(made)) {
        return std::unexpected(PlatformError(
            PlatformError::Open, proxy_core::util::system_text(win32_code(static_cast<DWORD>(HRESULT_CODE(made))))));
    }
    address.resize(length);
    if (opener == nullptr) return std::unexpected(PlatformError(PlatformError::Open, "kein Dateimanager"));
    return opener->open_url(utf8_from_wide(address));
}

// ---- directories

std::optional<fs::path> data_directory(const Environment& env, std::string_view identifier) {
    if (const auto data = absolute_var(env, "APPDATA")) return *data / proxy_core::util::path_from_utf8(identifier);
    return std::nullopt;
}

fs::path runtime_directory(const Environment& env, std::string_view identifier) {
    const fs::path name = proxy_core::util::path_from_utf8(identifier);
    if (const auto tmp = absolute_var(env, "TMP")) return *tmp / name;
    if (const auto temp = absolute_var(env, "TEMP")) return *temp / name;
    std::error_code ec;
    fs::path tmp = fs::temp_directory_path(ec);
    if (ec) tmp = "C:\\Windows\\Temp";
    return tmp / name;
}

// ---- the program's own file and its restart

fs::path program_file() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return fs::path(buffer);
        }
        // Cut short: the name did not fit.
        buffer.resize(buffer.size() * 2);
    }
}

PlatformError start_then_end(const fs::path& program, const std::vector<std::string>& argv, PlatformError::Kind kind,
                             const std::function<void()>& end) {
    const std::vector<std::string> args =
        argv.empty() ? std::vector<std::string>{proxy_core::util::path_to_utf8(program)} : argv;
    std::wstring line = wide_from_utf8(command_line_of(args));
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                          &process)) {
        return PlatformError(kind, proxy_core::util::system_text(win32_code(::GetLastError())));
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    if (end) end();
    proxy_core::log::flush();
    ::ExitProcess(0);
}

PlatformError restart(const std::vector<std::string>& argv) {
    const fs::path self = program_file();
    if (self.empty()) return PlatformError(PlatformError::Restart, "Programmdatei nicht gefunden");
    return start_then_end(self, argv, PlatformError::Restart);
}

}  // namespace velmor_daveziz_lib::platform
