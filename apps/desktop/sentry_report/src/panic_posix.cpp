// Panics on POSIX systems: the fatal signals, each on a stack of its own, and the stack through
// backtrace() and dladdr().
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <csignal>

#include "panic_stack.hpp"

namespace velmor_daveziz_lib::sentry_report {

namespace {

constexpr std::array kSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::array<struct sigaction, kSignals.size()> g_previous_actions{};

void on_signal(int sig, siginfo_t*, void*) {
    capture_signal_panic(sig);
    // Put back what was there before and raise again, so the process ends as it would have.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        if (kSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    }
    ::raise(sig);
}

}  // namespace

Stacktrace current_stack() {
    std::array<void*, 64> addresses{};
    const int n = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    Stacktrace trace;
    // The protocol lists the outermost call first.
    for (int i = n - 1; i >= 0; --i) {
        Frame f;
        f.instruction_addr = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        Dl_info info{};
        if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
            if (info.dli_sname) f.function = demangle(info.dli_sname);
            if (info.dli_fname) f.package = info.dli_fname;
        }
        trace.frames.push_back(std::move(f));
    }
    return trace;
}

void install_system_panic_handlers() {
    // A stack of its own for the handler, so that a stack overflow on this thread is reported too.
    // The handler scrubs the event (PCRE2's JIT alone takes 32 KB of the stack it runs on) and builds
    // its JSON: with the sanitizers' padded frames that is about 51 KB, too close to an earlier 64 KB,
    // and this stack has no guard page, so running over its end would go unnoticed into the data
    // beside it or fault inside the handler, before the report is sent.
    static std::array<char, 256 * 1024> alternate_stack{};
    stack_t ss{};
    ss.ss_sp = alternate_stack.data();
    ss.ss_size = alternate_stack.size();
    ::sigaltstack(&ss, nullptr);

    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &g_previous_actions[i]);
    }
}

}  // namespace velmor_daveziz_lib::sentry_report
