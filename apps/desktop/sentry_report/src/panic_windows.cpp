// Panics on Windows: abort() (SIGABRT, which the C runtime raises) and the structured exceptions
// no one handles (access violation, illegal instruction, division by zero, stack overflow), the
// latter through the process's unhandled-exception filter. Each is named as the matching POSIX
// signal, so that reports of both systems group alike. The stack names modules, not functions:
// that would take the debug-help library, and the report's server symbolises by module and address.
#include <windows.h>

#include <array>
#include <csignal>

#include "panic_stack.hpp"
#include "proxy_core/util/path_text.hpp"

namespace velmor_daveziz_lib::sentry_report {

namespace {

LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
void (*g_previous_abort)(int) = SIG_DFL;

std::string module_of(const void* address) {
    HMODULE module = nullptr;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) == 0) {
        return {};
    }
    std::array<wchar_t, 1024> name{};
    const DWORD n = GetModuleFileNameW(module, name.data(), static_cast<DWORD>(name.size()));
    if (n == 0 || n >= name.size()) return {};
    return proxy_core::util::utf8_from_wide(std::wstring_view(name.data(), n));
}

int signal_of(DWORD code) {
    switch (code) {
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION: return SIGILL;
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW: return SIGFPE;
        default: return SIGSEGV;  // access violations, stack overflow, in-page errors
    }
}

LONG WINAPI on_unhandled(EXCEPTION_POINTERS* info) {
    capture_signal_panic(signal_of(info->ExceptionRecord->ExceptionCode));
    // What was there before decides how the process ends (by default: the system's crash handling).
    return g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
}

void on_abort(int sig) {
    capture_signal_panic(sig);
    std::signal(sig, g_previous_abort);
    std::raise(sig);
}

}  // namespace

Stacktrace current_stack() {
    std::array<void*, 62> addresses{};  // at most 62 frames in one call on older Windows
    const USHORT n = RtlCaptureStackBackTrace(0, static_cast<DWORD>(addresses.size()), addresses.data(), nullptr);
    Stacktrace trace;
    // The protocol lists the outermost call first.
    for (int i = static_cast<int>(n) - 1; i >= 0; --i) {
        Frame f;
        f.instruction_addr = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        f.package = module_of(addresses[static_cast<std::size_t>(i)]);
        trace.frames.push_back(std::move(f));
    }
    return trace;
}

void install_system_panic_handlers() {
    // A stack overflow reaches the filter with little stack left; this much is kept for it.
    ULONG guarantee = 64 * 1024;
    SetThreadStackGuarantee(&guarantee);
    g_previous_filter = SetUnhandledExceptionFilter(on_unhandled);
    g_previous_abort = std::signal(SIGABRT, on_abort);
}

}  // namespace velmor_daveziz_lib::sentry_report
