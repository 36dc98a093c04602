// The one logging facility of the program: events with a level, a target, a message and named
// fields, written inside spans that code enters per thread.
//
// A Logger holds the filter, the outputs (Layers) and the clock that stamps events. The program has
// one process-wide Logger, installed once by init_logging (init.hpp); before that, and in tests
// that install none, events go nowhere. Tests construct their own Loggers freely, or capture the
// process-wide one's place with log::CaptureLogs (recording_sink.hpp).
//
// Writing an event: the macros ask the filter first and only then build the message and fields, so
// a refused event costs no formatting:
//
//     VELMOR_LOG_WARN("proxy_core::connectors::gdt", "Datei bleibt liegen", {"file", name}, {"size", n});
//     VELMOR_LOG_DEBUG(kTarget, fmt::format("{} Dateien", count));
//
// A text field shows in the line in its quoted debug form ("a\"b"), so that names from devices or
// the cloud cannot forge lines; log::plain(text) marks a text for plain display.
//
// Spans: a Span object enters a span on the current thread for its lifetime; every event written
// on that thread meanwhile shows the spans, outermost first. A span the filter refuses is not
// entered. A Span belongs to the thread that entered it: it must end there (ending it elsewhere
// aborts), so a coroutine does not hold one across a suspension; it enters a new one after.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy_core/log/filter.hpp"
#include "proxy_core/log/level.hpp"
#include "proxy_core/util/clock.hpp"

namespace proxy_core::log {

// A text marked for plain display (no quotes, nothing escaped).
struct Plain {
    std::string text;
    friend bool operator==(const Plain&, const Plain&) = default;
};
inline Plain plain(std::string_view text) { return Plain{std::string(text)}; }

// The value of a field: a text (shown quoted), a plain text, an integer, a floating-point number or
// a truth value.
class Value {
public:
    Value(std::string_view text) : value_(Text{std::string(text)}) {}
    Value(const char* text) : value_(Text{std::string(text)}) {}
    Value(const std::string& text) : value_(Text{text}) {}
    Value(Plain text) : value_(std::move(text)) {}
    Value(bool value) : value_(value) {}
    Value(double value) : value_(value) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    Value(I value) {
        if constexpr (std::is_signed_v<I>) {
            value_ = static_cast<std::int64_t>(value);
        } else {
            value_ = static_cast<std::uint64_t>(value);
        }
    }

    // As the line shows it: a text in its quoted debug form, a plain text as it is, numbers in
    // decimal, truth values as true / false.
    std::string formatted() const;
    // The bare text of a text or plain value (no quotes), else formatted().
    std::string text() const;
    bool is_plain() const { return std::holds_alternative<Plain>(value_); }

    friend bool operator==(const Value&, const Value&) = default;

private:
    struct Text {
        std::string text;
        friend bool operator==(const Text&, const Text&) = default;
    };

    std::variant<Text, Plain, std::int64_t, std::uint64_t, double, bool> value_;
};

// A named field. Names are literals in the writing code (only the view is kept).
struct Field {
    std::string_view name;
    Value value;
};

// A span as the outputs see it. Name and target are literals in the writing code.
struct SpanData {
    std::string_view name;
    std::string_view target;
    Level level = Level::Info;
    std::vector<Field> fields;
    std::string fields_text;  // "{a=1 b=\"x\"}" as the line shows them, empty without fields
    util::Clock::Instant entered_at{};  // by the logger's clock, for outputs that time spans
};

struct Event {
    util::Clock::WallTime time;
    Level level = Level::Info;
    std::string_view target;
    std::string_view message;
    std::span<const Field> fields;
    std::span<const SpanData* const> spans;  // entered on the writing thread, outermost first
};

// An output of a Logger. Called on the writing thread, after the filter; implementations are
// thread-safe. A layer neither writes events nor enters spans itself.
class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_event(const Event& event) = 0;
    virtual void on_span_enter(const SpanData&) {}
    virtual void on_span_exit(const SpanData&) {}
    // Waits, at most `limit`, until what the layer took is written out; false when time ran out.
    virtual bool flush(std::chrono::milliseconds) { return true; }
};

// Whether the error-report layer takes an event (WARN and ERROR) or a span (targets whose first
// "::" component is exactly velmor_daveziz_lib or proxy_core).
bool log_level_filter(Level level);
bool log_target_filter(std::string_view target);

class Logger {
public:
    // `clock` must outlive the logger.
    Logger(Filter filter, std::vector<std::shared_ptr<Layer>> outputs, const util::Clock& clock = util::system_clock());
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    bool enabled(Level level, std::string_view target) const { return filter_.enabled(level, target); }

    // Writes the event to every output when the filter lets it through.
    void event(Level level, std::string_view target, std::string_view message,
               std::initializer_list<Field> fields = {});
    void write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

    // The error-report layer: it sees the events log_level_filter takes and the spans
    // log_target_filter takes. May be set or replaced at any time; null removes it.
    void set_error_report_layer(std::shared_ptr<Layer> layer);

    // Waits, at most `limit` in all, until every output has written out what it took.
    bool flush(std::chrono::milliseconds limit);

private:
    friend class Span;

    Filter filter_;
    std::vector<std::shared_ptr<Layer>> outputs_;
    const util::Clock& clock_;
    std::atomic<std::shared_ptr<Layer>> error_report_;
};

// Enters a span on this thread for the object's lifetime.
class Span {
public:
    // In the process-wide logger (nothing when none is installed).
    Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields = {});
    Span(Logger& logger, Level level, std::string_view target, std::string_view name,
         std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;

    bool entered() const { return logger_ != nullptr; }

private:
    void enter(Logger* logger, std::initializer_list<Field> fields);

    Logger* logger_ = nullptr;
    SpanData data_;
    std::shared_ptr<Layer> error_report_;  // the layer told of the entry, told of the exit too
};

// The process-wide logger; null before one is installed.
Logger* default_logger();
// The process-wide logger when it takes an event of this level and target, else null.
Logger* active(Level level, std::string_view target);
bool enabled(Level level, std::string_view target);

// Makes `logger` the process-wide logger for the rest of the process (it is never destroyed, so its
// writer thread lives until the end). A second installation is a programming error: it aborts.
void install(std::unique_ptr<Logger> logger);

// Writes what the process-wide logger's outputs still hold, waiting at most `limit` in all; true
// when everything was written. The program calls it before a normal exit, a restart and the
// hand-off to the installer, so that the last lines are not lost.
bool flush(std::chrono::milliseconds limit = std::chrono::milliseconds(500));

}  // namespace proxy_core::log

// Writes an event to the process-wide logger; message and fields are evaluated only when the filter
// lets the event through. Fields are {name, value} pairs.
#define VELMOR_LOG(level, target, message, ...)                                                           \
    do {                                                                                                  \
        if (::proxy_core::log::Logger* velmor_log_logger_ = ::proxy_core::log::active((level), (target))) \
            velmor_log_logger_->event((level), (target), (message), {__VA_ARGS__});                       \
    } while (false)

#define VELMOR_LOG_TRACE(target, message, ...) \
    VELMOR_LOG(::proxy_core::log::Level::Trace, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_LOG_DEBUG(target, message, ...) \
    VELMOR_LOG(::proxy_core::log::Level::Debug, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_LOG_INFO(target, message, ...) \
    VELMOR_LOG(::proxy_core::log::Level::Info, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_LOG_WARN(target, message, ...) \
    VELMOR_LOG(::proxy_core::log::Level::Warn, target, message __VA_OPT__(, ) __VA_ARGS__)
#define VELMOR_LOG_ERROR(target, message, ...) \
    VELMOR_LOG(::proxy_core::log::Level::Error, target, message __VA_OPT__(, ) __VA_ARGS__)
