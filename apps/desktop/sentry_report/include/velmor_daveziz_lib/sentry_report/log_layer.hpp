// The logging facility's error-report layer: it hands what the logger lets through to error
// reporting. The logger has already filtered: events are WARN and ERROR only, spans those of the
// program's own modules.
//
// Contract:
//   * An event becomes a breadcrumb (category = target, the event's level, message, fields as
//     data), never an error report of its own; before_breadcrumb then scrubs it or drops it.
//   * A span becomes a performance span: the outermost one entered on a thread starts a
//     transaction (name = the span's name, op = its target), the spans inside it become its
//     children (op = name, description = target). A span
//     is finished when it is left; the client decides about sampling at the transaction's start.
//   * Spans are entered and left on the same thread (the logger guarantees it), so the stack of
//     open spans is kept per thread.
#pragma once

#include "proxy_core/log/log.hpp"
#include "velmor_daveziz_lib/sentry_report/sentry_report.hpp"

#include <memory>

namespace velmor_daveziz_lib::sentry_report {

class ErrorReportLayer final : public proxy_core::log::Layer {
public:
    // `reporting` must outlive the layer (the program's is never destroyed).
    explicit ErrorReportLayer(ErrorReporting& reporting) : reporting_(reporting) {}

    void on_event(const proxy_core::log::Event& event) override;
    void on_span_enter(const proxy_core::log::SpanData& span) override;
    void on_span_exit(const proxy_core::log::SpanData& span) override;

private:
    ErrorReporting& reporting_;
};

// The layer on process_reporting(), for log::set_error_report_layer at set-up.
std::shared_ptr<proxy_core::log::Layer> process_error_report_layer();

}  // namespace velmor_daveziz_lib::sentry_report
