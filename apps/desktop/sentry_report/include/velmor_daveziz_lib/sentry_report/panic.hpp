// Panics as error reports: std::terminate and the fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT) become one fatal event each, captured through the error reporting and sent with a wait of
// at most kPanicFlushLimit (5 s; it ends as soon as the queued envelopes are sent); then the process
// ends as it would have without the handler (the earlier terminate handler or signal disposition
// runs). Only the first panic of a process is reported: a terminate that aborts does not report the
// SIGABRT that follows.
//
// A fatal signal is handled on a stack of its own (so that a stack overflow is reported too), large
// enough for the handler's work with room to spare: built with the sanitizers, the handler takes
// about 51 KB of it.
//
// The handler does more than a signal handler may strictly do (it builds JSON and waits for the
// transport thread); the process is ending anyway, and this is the only moment the report exists.
#pragma once

#include <exception>

#include "velmor_daveziz_lib/sentry_report/event.hpp"

namespace velmor_daveziz_lib::sentry_report {

class ErrorReporting;

// Points the handlers at `reporting` and installs them once per process.
void install_panic_handlers(ErrorReporting& reporting);

// The fatal events, with the current thread's stack.
Event terminate_event(std::exception_ptr current);
Event signal_event(int signal_number);

}  // namespace velmor_daveziz_lib::sentry_report
