// A program that panics on purpose, for the panic tests: panic_child <dsn> <terminate|segv|undecided>.
// It sets up error reporting with panic capture towards the test's capture server, leaves one
// breadcrumb with personal data in it, and then ends the way the mode says.
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "proxy_core/platform/system_info.hpp"
#include "velmor_daveziz_lib/sentry_report/panic.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

namespace sr = velmor_daveziz_lib::sentry_report;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: panic_child <dsn> <terminate|segv|undecided>\n", stderr);
        return 2;
    }
    const std::string mode = argv[2];
    sr::ReportingSettings settings;
    settings.dsn = argv[1];
    settings.environment = "prod";
    settings.os = std::string(sr::running_os());
    settings.arch = std::string(proxy_core::platform::build_architecture());
    settings.capture_panics = true;
    auto* reporting = new sr::ErrorReporting(settings);  // lives until the process dies
    if (reporting->init("1.0.0")) return 3;
    if (mode != "undecided") reporting->set_enabled(true);
    reporting->add_breadcrumb(sr::Breadcrumb{.timestamp = {},
                                             .type = "default",
                                             .category = "proxy_core::watcher",
                                             .level = sr::Level::Warning,
                                             .message = "Lese /home/huber/befund.gdt",
                                             .data = {{"patient", "Huber"}}});
    if (mode == "terminate") throw std::runtime_error("Datei C:\\Praxis\\Huber\\befund.pdf fehlt");
    // A real access violation rather than raise(SIGSEGV): Windows' C runtime would end the process
    // on the raise itself, without the fault the handlers are there for. The address lies in the
    // first page, which no system maps, but is not null: the undefined-behaviour sanitizer checks
    // stores to null and would end the program itself, before any fault. It is known only at run
    // time (a volatile read), so the compiler can neither drop the write nor warn of it.
    volatile std::uintptr_t unmapped = 64;
    *reinterpret_cast<volatile int*>(unmapped) = 1;
    return 0;
}
