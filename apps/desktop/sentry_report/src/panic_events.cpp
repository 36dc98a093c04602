// The fatal events of panics and the terminate handler, the same on every system; the stack and
// the handlers of fatal signals are the system's (panic_posix.cpp, panic_windows.cpp).
#include <cxxabi.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>

#include "panic_stack.hpp"
#include "velmor_daveziz_lib/sentry_report/panic.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

namespace velmor_daveziz_lib::sentry_report {

namespace {

// Null until install_panic_handlers stores a target; the handlers skip the capture while it is
// null.
std::atomic<ErrorReporting*> g_target{nullptr};
std::atomic<bool> g_reported{false};
std::terminate_handler g_previous_terminate = nullptr;

// exchange() hands back the old value, so the first caller gets true and later ones false, also
// across threads. When on_terminate reports and then aborts, the SIGABRT handler finds the flag
// set and adds no second report.
bool first_panic() { return !g_reported.exchange(true); }

[[noreturn]] void on_terminate() {
    if (first_panic()) {
        if (ErrorReporting* r = g_target.load()) r->capture_panic(terminate_event(std::current_exception()));
    }
    // Runs even when this panic was not the first; abort() follows only if there was no previous
    // handler or it returned.
    if (g_previous_terminate) g_previous_terminate();
    std::abort();
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
#ifdef SIGBUS  // not a signal of Windows' C runtime
        case SIGBUS: return "SIGBUS";
#endif
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default: return "SIGNAL";
    }
}

const char* signal_text(int sig) {
    switch (sig) {
        case SIGSEGV: return "Segmentation fault";
#ifdef SIGBUS
        case SIGBUS: return "Bus error";
#endif
        case SIGILL: return "Illegal instruction";
        case SIGFPE: return "Floating-point exception";
        case SIGABRT: return "Aborted";
        default: return "Fatal signal";
    }
}

}  // namespace

std::string demangle(const char* name) {
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter. "_Z3foov"
    // becomes "foo()"; a plain "main" gives a non-zero status and comes back unchanged.
    std::unique_ptr<char, decltype(&std::free)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
    return status == 0 && out ? std::string(out.get()) : std::string(name);
}

void capture_signal_panic(int signal_number) {
    if (first_panic()) {
        if (ErrorReporting* r = g_target.load()) r->capture_panic(signal_event(signal_number));
    }
}

void install_panic_handlers(ErrorReporting& reporting) {
    // Stored before the handlers go in, so a panic right after installation finds its target. A
    // later call replaces the target but installs nothing again, which keeps on_terminate from
    // becoming its own previous handler.
    g_target.store(&reporting);
    static std::once_flag once;
    std::call_once(once, [] {
        g_previous_terminate = std::set_terminate(on_terminate);
        install_system_panic_handlers();
    });
}

Event terminate_event(std::exception_ptr current) {
    Exception ex;
    ex.mechanism = Mechanism{.type = "terminate", .handled = false};
    if (current) {
        // The type comes from the runtime because the catch clauses below cannot name one outside
        // std::exception: for `throw 42` the type is "int" and the value stays unset.
        const std::type_info* type = abi::__cxa_current_exception_type();
        ex.type = type ? demangle(type->name()) : "unknown exception";
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            ex.value = e.what();
        } catch (...) {
        }
    } else {
        // No exception is active when, for example, a joinable std::thread is destroyed.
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
