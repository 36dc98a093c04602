/*
 * Records events and span changes in memory so that they can be examined later. Events and their
 * spans are copied in full, because the originals need not outlive the call, and one mutex guards
 * both lists. CaptureLogs makes a logger with such a sink the default for its own lifetime and
 * then puts the previous one back, so nested captures must end in reverse order.
 */
#include "proxy_core/log/recording_sink.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace proxy_core::log {

namespace {
std::vector<RecordedField> copy_fields(std::span<const Field> fields) {
    std::vector<RecordedField> out;
    out.reserve(fields.size());
    for (const Field& f : fields) out.push_back({std::string(f.name), f.value});
    return out;
}
}  // namespace

// With duplicate names the first field wins. The pointer leads into this event and is valid only
// as long as its fields are.
const Value* RecordedEvent::field(std::string_view name) const {
    for (const RecordedField& f : fields) {
        if (f.name == name) return &f.value;
    }
    return nullptr;
}

std::vector<std::string> RecordedEvent::span_names() const {
    std::vector<std::string> names;
    for (const RecordedSpan& s : spans) names.push_back(s.name);
    return names;
}

void RecordingSink::on_event(const Event& event) {
    // Copied before the lock is taken, so that writing threads hold it only for the append.
    RecordedEvent recorded{
        event.level, std::string(event.target), std::string(event.message), copy_fields(event.fields), {}};
    for (const SpanData* span : event.spans) {
        recorded.spans.push_back({std::string(span->name), std::string(span->target), span->level,
                                  copy_fields(span->fields), span->entered_at});
    }
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(recorded));
}

void RecordingSink::on_span_enter(const SpanData& span) {
    std::lock_guard lock(mutex_);
    // A span b inside a span a leaves the history "+a", "+b", "-b", "-a".
    span_history_.push_back("+" + std::string(span.name));
}

void RecordingSink::on_span_exit(const SpanData& span) {
    std::lock_guard lock(mutex_);
    span_history_.push_back("-" + std::string(span.name));
}

std::vector<RecordedEvent> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<std::string> RecordingSink::span_history() const {
    std::lock_guard lock(mutex_);
    return span_history_;
}

void RecordingSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
    span_history_.clear();
}

// The logger needs the finished sink, and the exchange needs the finished logger. Members are
// initialised in the order of their declaration, so that order must stay sink, logger, previous.
CaptureLogs::CaptureLogs(Filter filter)
    : sink_(std::make_shared<RecordingSink>()),
      logger_(std::make_unique<Logger>(std::move(filter), std::vector<std::shared_ptr<Layer>>{sink_})),
      previous_(detail::exchange_default_for_tests(logger_.get())) {}

CaptureLogs::~CaptureLogs() {
    // The default is switched back before the logger is put away, so new events already go to the
    // previous one.
    detail::exchange_default_for_tests(previous_);
    // Kept to the end of the process, as an installed logger is: a function aborted by its caller
    // may still be finishing on a pool thread, inside a span of this logger.
    static auto* const retired = new std::vector<std::unique_ptr<Logger>>;
    static std::mutex retired_mutex;
    std::lock_guard lock(retired_mutex);
    retired->push_back(std::move(logger_));
}

}  // namespace proxy_core::log
