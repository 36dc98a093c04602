// The single instance on Windows: a named mutex says whether an instance runs, a message-only
// window of the instance receives the later starts (see single_instance.hpp).
#include <windows.h>

#include <shellapi.h>

#include <atomic>
#include <future>
#include <thread>

#include "proxy_core/log/log.hpp"
#include "proxy_core/util/path_text.hpp"
#include "proxy_core/util/system_error.hpp"
#include "velmor_daveziz_lib/platform/single_instance.hpp"

namespace velmor_daveziz_lib::platform {

namespace {

using proxy_core::util::utf8_from_wide;
using proxy_core::util::wide_from_utf8;

// Marks our hand-over among the WM_COPYDATA messages a window may get ("VDSI").
constexpr ULONG_PTR kHandOverTag = 0x56445349;

std::string system_text(DWORD code) {
    return proxy_core::util::system_text(std::error_code(static_cast<int>(code), std::system_category()));
}

// The hand-over's bytes: the working directory, then each argument, each ended by a NUL.
std::string encode(const SecondStart& start) {
    // The directory comes first and is ended even when empty, so the arguments never move up into
    // its place. Directory "C:\w" with arguments "a" and "" gives C:\w NUL a NUL NUL.
    std::string out = start.working_directory;
    out += '\0';
    for (const auto& a : start.arguments) {
        out += a;
        out += '\0';
    }
    return out;
}

SecondStart decode(std::string_view bytes) {
    SecondStart start;
    bool first = true;
    // The last NUL leaves nothing behind it, so it adds no extra argument, while an empty argument
    // between two NULs is kept. Empty input gives an empty SecondStart.
    while (!bytes.empty()) {
        const auto end = bytes.find('\0');
        const std::string_view part = bytes.substr(0, end);
        if (first) {
            start.working_directory = std::string(part);
        } else {
            start.arguments.emplace_back(part);
        }
        first = false;
        // A last part without its NUL is taken up to the end of the bytes.
        if (end == std::string_view::npos) break;
        bytes.remove_prefix(end + 1);
    }
    return start;
}

// Owns the mutex handle and the thread that makes the window, runs its loop and calls on_second_.
// It must not be destroyed from within on_second_: the destructor joins that very thread.
class WindowInstance final : public SingleInstance {
public:
    WindowInstance(HANDLE mutex, std::wstring class_name, std::wstring window_name,
                   std::function<void(SecondStart)> on_second)
        : mutex_(mutex),
          class_name_(std::move(class_name)),
          window_name_(std::move(window_name)),
          on_second_(std::move(on_second)) {}

    ~WindowInstance() override {
        // Only the thread that made a window may destroy it, so the close is posted: WM_CLOSE
        // destroys the window, WM_DESTROY posts the quit, the loop in run() ends and the join
        // returns. The mutex is closed last, so its name stays taken until the window is gone.
        if (window_ != nullptr) ::PostMessageW(window_, WM_CLOSE, 0, 0);
        if (thread_.joinable()) thread_.join();
        ::CloseHandle(mutex_);
    }

    // Makes the window on the instance's thread and runs its message loop there; answers once the
    // window exists (or could not be made).
    Result<void> start() {
        std::promise<DWORD> made;
        auto made_future = made.get_future();
        thread_ = std::thread([this, &made] { run(made); });
        // Waits until run() has answered, so each way through run() must set the promise exactly
        // once; 0 stands for success.
        const DWORD error = made_future.get();
        if (error != 0) {
            thread_.join();
            return std::unexpected(PlatformError(PlatformError::SingleInstance, system_text(error)));
        }
        return {};
    }

private:
    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        // Null until run() has stored the pointer: CreateWindowExW already sends messages here
        // before it returns, and those take the default handling.
        auto* self = reinterpret_cast<WindowInstance*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
        if (message == WM_COPYDATA && self != nullptr) {
            const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
            // FALSE reaches the sender as the answer 0, which hand_over() reports as a refusal.
            if (data->dwData != kHandOverTag) return FALSE;
            // The sender's bytes are valid only while this message is handled; decode() copies
            // them into strings of its own. The sender waits until on_second_ returns, at most 5
            // seconds, so the callback should be short.
            self->on_second_(decode(std::string_view(static_cast<const char*>(data->lpData), data->cbData)));
            return TRUE;
        }
        if (message == WM_CLOSE) {
            ::DestroyWindow(window);
            return 0;
        }
        if (message == WM_DESTROY) {
            ::PostQuitMessage(0);
            return 0;
        }
        return ::DefWindowProcW(window, message, wparam, lparam);
    }

    void run(std::promise<DWORD>& made) {
        const HINSTANCE module = ::GetModuleHandleW(nullptr);
        WNDCLASSEXW window_class{};
        window_class.cbSize = sizeof window_class;
        window_class.lpfnWndProc = procedure;
        window_class.hInstance = module;
        window_class.lpszClassName = class_name_.c_str();
        const bool registered = ::RegisterClassExW(&window_class) != 0;
        // A class that is already registered in this process is used as it is; `registered` then
        // stays false, and the class is left to whoever registered it.
        if (!registered && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
            made.set_value(::GetLastError());
            return;
        }
        HWND window = ::CreateWindowExW(0, class_name_.c_str(), window_name_.c_str(), 0, 0, 0, 0, 0, HWND_MESSAGE,
                                        nullptr, module, nullptr);
        if (window == nullptr) {
            const DWORD error = ::GetLastError();
            if (registered) ::UnregisterClassW(class_name_.c_str(), module);
            // An error of 0 would read as success in start(), hence the substitute.
            made.set_value(error != 0 ? error : ERROR_GEN_FAILURE);
            return;
        }
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        window_ = window;
        made.set_value(0);
        MSG message;
        // GetMessageW gives 0 for the quit message and -1 for an error; both end the loop.
        while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&message);
            ::DispatchMessageW(&message);
        }
        if (registered) ::UnregisterClassW(class_name_.c_str(), module);
    }

    HANDLE mutex_;
    std::wstring class_name_;
    std::wstring window_name_;
    std::function<void(SecondStart)> on_second_;
    // Written by the window's thread and read by the destructor on another one; stays null when no
    // window was made.
    std::atomic<HWND> window_{nullptr};
    std::thread thread_;
};

// Hands `start` to the instance's window; false when there is no such window (yet).
Result<bool> hand_over(const std::wstring& class_name, const std::wstring& window_name, const SecondStart& start) {
    // A message-only window is found only when HWND_MESSAGE is named as the parent; a search among
    // the top-level windows passes it by.
    HWND window = ::FindWindowExW(HWND_MESSAGE, nullptr, class_name.c_str(), window_name.c_str());
    if (window == nullptr) return false;
    // The instance may bring its window to the front only when the start that asks lets it.
    DWORD process = 0;
    ::GetWindowThreadProcessId(window, &process);
    if (process != 0) ::AllowSetForegroundWindow(process);
    const std::string bytes = encode(start);
    COPYDATASTRUCT data{};
    data.dwData = kHandOverTag;
    data.cbData = static_cast<DWORD>(bytes.size());
    data.lpData = const_cast<char*>(bytes.data());
    DWORD_PTR answer = 0;
    // The message is sent, not posted, because `bytes` must live until the receiver is done with
    // it.
    if (::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG, 5000,
                              &answer) == 0) {
        const DWORD error = ::GetLastError();
        // The window went away meanwhile: the caller looks again.
        if (error == ERROR_INVALID_WINDOW_HANDLE) return false;
        return std::unexpected(
            PlatformError(PlatformError::SingleInstance, system_text(error != 0 ? error : ERROR_TIMEOUT)));
    }
    if (answer != TRUE) return std::unexpected(PlatformError(PlatformError::SingleInstance, "Übergabe abgelehnt"));
    return true;
}

}  // namespace

// Whoever creates the mutex is the instance; any other start hands itself over. The loop covers
// the moments when the mutex exists without a window: an instance still starting, or one just
// ending.
Result<Claim> claim_single_instance(std::string_view identifier, const SecondStart& this_start,
                                    std::function<void(SecondStart)> on_second_start,
                                    std::chrono::milliseconds patience) {
    const std::wstring id = wide_from_utf8(identifier);
    const std::wstring mutex_name = id + L"-sim";
    const std::wstring class_name = id + L"-sic";
    const std::wstring window_name = id + L"-siw";
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        HANDLE mutex = ::CreateMutexW(nullptr, FALSE, mutex_name.c_str());
        if (mutex == nullptr) {
            return std::unexpected(PlatformError(PlatformError::SingleInstance, system_text(::GetLastError())));
        }
        // The last error must be read directly after CreateMutexW, which also succeeds for an
        // existing name; another call in between could overwrite it.
        if (::GetLastError() != ERROR_ALREADY_EXISTS) {
            auto instance =
                std::make_unique<WindowInstance>(mutex, class_name, window_name, std::move(on_second_start));
            // On failure `instance` goes here and closes the mutex, which frees the name for the
            // next start.
            if (auto started = instance->start(); !started) return std::unexpected(started.error());
            return Claim(std::unique_ptr<SingleInstance>(std::move(instance)));
        }
        // Another instance holds the name; our handle must not keep it alive once that one ends.
        auto handed = hand_over(class_name, window_name, this_start);
        ::CloseHandle(mutex);
        if (!handed) return std::unexpected(handed.error());
        if (*handed) return Claim(HandedOver{});
        // Checked after the attempt, so even a patience of zero tries once. With 100 ms and sleeps
        // of at least 20 ms there are at most six attempts.
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::unexpected(PlatformError(PlatformError::SingleInstance, "kein Fenster der laufenden Instanz"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

SecondStart this_start() {
    SecondStart start;
    int count = 0;
    // The first argument is the program as it was called. The array is one block, freed by one
    // LocalFree; if splitting fails, the arguments stay empty.
    if (LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) start.arguments.push_back(utf8_from_wide(args[i]));
        ::LocalFree(args);
    }
    std::error_code ec;
    // When the directory cannot be read, current_path gives an empty path and the start goes on
    // without one.
    start.working_directory = proxy_core::util::path_to_utf8(std::filesystem::current_path(ec));
    return start;
}

}  // namespace velmor_daveziz_lib::platform
