#include "velmor_daveziz_lib/sentry_report/log_layer.hpp"

#include <string>
#include <vector>

namespace velmor_daveziz_lib::sentry_report {
namespace {

namespace log = proxy_core::log;

Level breadcrumb_level(log::Level level) {
    switch (level) {
        case log::Level::Trace:
        case log::Level::Debug: return Level::Debug;
        case log::Level::Info: return Level::Info;
        case log::Level::Warn: return Level::Warning;
        case log::Level::Error: return Level::Error;
    }
    return Level::Info;
}

// One entry per span the logger entered on this thread, in order; an entry's Span is empty when
// the client recorded nothing for it (no client, not sampled), so that exits still pair up.
struct OpenSpan {
    const log::SpanData* data;
    Span span;
};
thread_local std::vector<OpenSpan> open_spans;

}  // namespace

void ErrorReportLayer::on_event(const log::Event& event) {
    Breadcrumb crumb;
    crumb.timestamp = event.time;
    crumb.category = std::string(event.target);
    crumb.level = breadcrumb_level(event.level);
    crumb.message = std::string(event.message);
    for (const auto& field : event.fields) crumb.data[std::string(field.name)] = field.value.text();
    reporting_.add_breadcrumb(std::move(crumb));
}

void ErrorReportLayer::on_span_enter(const log::SpanData& data) {
    Span span;
    if (open_spans.empty()) {
        span = reporting_.start_transaction(std::string(data.name), std::string(data.target));
    } else if (open_spans.back().span.sampled()) {
        span = open_spans.back().span.start_child(std::string(data.name), std::string(data.target));
    }
    for (const auto& field : data.fields) span.set_data(std::string(field.name), field.value.text());
    open_spans.push_back(OpenSpan{&data, std::move(span)});
}

void ErrorReportLayer::on_span_exit(const log::SpanData& data) {
    // Spans leave in reverse order of entry on their thread; search anyway, so that a layer set
    // while spans were open (their enter never reached us) cannot pop someone else's entry.
    for (auto it = open_spans.rbegin(); it != open_spans.rend(); ++it) {
        if (it->data != &data) continue;
        it->span.finish();
        open_spans.erase(std::next(it).base());
        return;
    }
}

std::shared_ptr<log::Layer> process_error_report_layer() {
    return std::make_shared<ErrorReportLayer>(process_reporting());
}

}  // namespace velmor_daveziz_lib::sentry_report
