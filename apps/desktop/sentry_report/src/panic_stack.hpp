// What the portable part of the panic handling (panic_events.cpp) and each system's part
// (panic_posix.cpp, panic_windows.cpp) give each other.
#pragma once

#include <string>

#include "velmor_daveziz_lib/sentry_report/event.hpp"

namespace velmor_daveziz_lib::sentry_report {

// The calling thread's stack, the outermost call first (the system's part).
Stacktrace current_stack();
// Installs the system's handlers of fatal signals or exceptions, once (the system's part).
void install_system_panic_handlers();

// A C++ type or symbol name as written in the source; the name itself when it is none.
std::string demangle(const char* name);
// Captures the fatal event of `signal_number` when it is the process's first panic and a target is
// set.
void capture_signal_panic(int signal_number);

}  // namespace velmor_daveziz_lib::sentry_report
