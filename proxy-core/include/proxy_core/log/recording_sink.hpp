// The test double of the logging facility: an output that keeps what it is given, so that tests
// assert on events (level, target, message, fields, the spans they were written in) without files.
//
//     log::CaptureLogs logs;                      // the process-wide logger while it lives
//     run_the_code_under_test();
//     EXPECT_EQ(logs.events().at(0).message, "6302 geschrieben");
//     EXPECT_EQ(logs.events().at(0).field("job_id")->text(), "J1");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/log/log.hpp"

namespace proxy_core::log {

struct RecordedField {
    std::string name;
    Value value;
};

struct RecordedSpan {
    std::string name;
    std::string target;
    Level level = Level::Info;
    std::vector<RecordedField> fields;
    util::Clock::Instant entered_at{};
};

struct RecordedEvent {
    Level level = Level::Info;
    std::string target;
    std::string message;
    std::vector<RecordedField> fields;
    std::vector<RecordedSpan> spans;  // outermost first

    // The first field of this name, null when there is none.
    const Value* field(std::string_view name) const;
    std::vector<std::string> span_names() const;
};

class RecordingSink final : public Layer {
public:
    void on_event(const Event& event) override;
    void on_span_enter(const SpanData& span) override;
    void on_span_exit(const SpanData& span) override;

    std::vector<RecordedEvent> events() const;
    // "+name" for every span entered, "-name" for every span left, in order.
    std::vector<std::string> span_history() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
    std::vector<std::string> span_history_;
};

// Makes a logger with a recording sink the process-wide one while the object lives, and then puts
// back what was there. Its logger stays alive: a span entered before may still be left afterwards.
class CaptureLogs {
public:
    explicit CaptureLogs(Filter filter = Filter::at_least(Level::Trace));
    ~CaptureLogs();
    CaptureLogs(const CaptureLogs&) = delete;
    CaptureLogs& operator=(const CaptureLogs&) = delete;

    std::vector<RecordedEvent> events() const { return sink_->events(); }
    RecordingSink& sink() { return *sink_; }
    Logger& logger() { return *logger_; }

private:
    std::shared_ptr<RecordingSink> sink_;
    std::unique_ptr<Logger> logger_;
    Logger* previous_;
};

namespace detail {
// Puts `logger` in the process-wide place and gives back the previous one; for CaptureLogs alone.
Logger* exchange_default_for_tests(Logger* logger);
}  // namespace detail

}  // namespace proxy_core::log
