/*
 * Turns a fatal signal or a std::terminate call into a fatal event with a stack trace and hands it
 * to the registered ErrorReporting. install_panic_handlers stores the target and installs both
 * hooks once per process. The hooks share g_reported, so just the first of them to run reports.
 * Each then passes on to what was installed before it, so the process still ends.
 */
#include "velmor_daveziz_lib/sentry_report/panic.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

namespace velmor_daveziz_lib::sentry_report {

namespace {

constexpr std::array kSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// A bare pointer that the hooks read at crash time, so the ErrorReporting passed last has to stay
// alive for as long as they can run.
std::atomic<ErrorReporting*> g_target{nullptr};
std::atomic<bool> g_reported{false};
std::terminate_handler g_previous_terminate = nullptr;
// Shares its index with kSignals: entry i is the action that kSignals[i] had before installation.
std::array<struct sigaction, kSignals.size()> g_previous_actions{};

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle returns memory from malloc, hence std::free as the deleter. A name it cannot
    // decode comes back unchanged.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

Stacktrace current_stack() {
    // backtrace fills this from the innermost call outwards, so a stack deeper than 64 calls loses
    // its outermost ones.
    std::array<void*, 64> addresses{};
    const int n = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    Stacktrace trace;
    // The protocol lists the outermost call first.
    for (int i = n - 1; i >= 0; --i) {
        Frame f;
        f.instruction_addr = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        Dl_info info{};
        if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
            // dli_sname is null when no symbol matches the address; the frame then carries its
            // package and address without a function.
            if (info.dli_sname) f.function = demangle(info.dli_sname);
            if (info.dli_fname) f.package = info.dli_fname;
        }
        trace.frames.push_back(std::move(f));
    }
    return trace;
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "SIGNAL";
    }
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
        case SIGBUS: return "Bus error";
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating-point exception";
        case SIGABRT: return "Aborted";
        default: return "Fatal signal";
    }
}

// exchange returns the old value, so one caller gets true even when two threads crash at once. It
// also covers a terminate that ends in abort: the SIGABRT handler finds the flag set and sends no
// second event.
bool first_panic() { return !g_reported.exchange(true); }

[[noreturn]] void on_terminate() {
    if (first_panic()) {
        if (ErrorReporting* r = g_target.load()) r->capture_panic(terminate_event(std::current_exception()));
    }
    // A previous handler normally does not return; abort covers the case that there is none or
    // that it does.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

void on_signal(int sig, siginfo_t*, void*) {
    if (first_panic()) {
        if (ErrorReporting* r = g_target.load()) r->capture_panic(signal_event(sig));
    }
    // Put back what was there before and raise again, so the process ends as it would have.
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        // The signal stays blocked while its handler runs, so the raise below takes effect once
        // on_signal returns, with the restored action in place.
        if (kSignals[i] == sig) ::sigaction(sig, &g_previous_actions[i], nullptr);
    }
    ::raise(sig);
}

void install_once() {
    // A stack of its own for the handler, so that a stack overflow on this thread is reported too.
    static std::array<char, 64 * 1024> alternate_stack{};
    stack_t ss{};
    ss.ss_sp = alternate_stack.data();
    ss.ss_size = alternate_stack.size();
    ::sigaltstack(&ss, nullptr);

    g_previous_terminate = std::set_terminate(on_terminate);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction action {};
        action.sa_sigaction = on_signal;
        // SA_ONSTACK moves the handler to the alternate stack. SA_RESETHAND restores the default
        // action on entry, so a second fault of the same kind inside the handler ends the process
        // instead of entering on_signal again.
        action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(kSignals[i], &action, &g_previous_actions[i]);
    }
}

}  // namespace

void install_panic_handlers(ErrorReporting& reporting) {
    // Stored before the hooks go in, so a crash right after installation already finds its target.
    // A later call swaps the target and leaves the hooks alone.
    g_target.store(&reporting);
    static std::once_flag once;
    std::call_once(once, install_once);
}

Event terminate_event(std::exception_ptr current) {
    Exception ex;
    ex.mechanism = Mechanism{.type = "terminate", .handled = false};
    if (current) {
        // This reads the exception the calling thread is handling, not the argument, so current
        // has to be that same exception, as it is in a terminate handler.
        const std::type_info* type = abi::__cxa_current_exception_type();
        ex.type = type ? demangle(type->name()) : "unknown exception";
        try {
            // Rethrowing gives access to what(). An exception not derived from std::exception
            // keeps its type name and an empty value.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            ex.value = e.what();
        } catch (...) {
        }
    } else {
        ex.type = "std::terminate";
        ex.value = "terminate called without an active exception";
    }
    ex.stacktrace = current_stack();
    Event event;
    event.level = Level::Fatal;
    event.exceptions.push_back(std::move(ex));
    return event;
}

Event signal_event(int signal_number) {
    Exception ex;
    ex.type = signal_name(signal_number);
    ex.value = signal_text(signal_number);
    ex.mechanism = Mechanism{.type = "signalhandler", .handled = false};
    ex.stacktrace = current_stack();
    Event event;
    event.level = Level::Fatal;
    event.exceptions.push_back(std::move(ex));
    return event;
}

}  // namespace velmor_daveziz_lib::sentry_report
