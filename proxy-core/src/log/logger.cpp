/*
 * Sends events and span changes to the outputs of a logger and holds the process-wide default
 * logger. A span enters itself in a list of its thread when constructed and leaves it when
 * destroyed; an event is handed out together with the spans of its own logger from that list.
 * Warnings and errors, and the spans of certain targets, also go to an optional error report layer
 * that can be exchanged at run time. A logger must outlive the spans entered on it, because their
 * destructors still call its outputs.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "proxy_core/log/log.hpp"
#include "proxy_core/log/recording_sink.hpp"
#include "util/quoted.hpp"

namespace proxy_core::log {

namespace {

// The spans entered on this thread, outermost first, each with the logger it belongs to.
struct EnteredSpans {
    // Entry i here belongs to entry i of the owners, so both lists must grow and shrink together.
    // The pointers lead into live Span objects.
    std::vector<const SpanData*> spans;
    std::vector<const Logger*> owners;
};
thread_local EnteredSpans t_entered;

std::atomic<Logger*> g_default{nullptr};
// Separate from g_default, so that exchanging the default logger doesn't count as an installation.
std::atomic<bool> g_installed{false};

[[noreturn]] void panic(const char* text) {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

void append_fields(std::string& out, std::span<const Field> fields) {
    for (const Field& field : fields) {
        if (&field != fields.data()) out.push_back(' ');
        out.append(field.name);
        out.push_back('=');
        out.append(field.value.formatted());
    }
}

}  // namespace

std::string Value::formatted() const {
    struct Visit {
        // Text is quoted here while Plain is shown as it stands; text() returns both without
        // quotes.
        std::string operator()(const Text& t) const { return util::quoted(t.text); }
        std::string operator()(const Plain& p) const { return p.text; }
        std::string operator()(std::int64_t v) const { return fmt::format("{}", v); }
        std::string operator()(std::uint64_t v) const { return fmt::format("{}", v); }
        std::string operator()(double v) const { return fmt::format("{}", v); }
        std::string operator()(bool v) const { return v ? "true" : "false"; }
    };
    return std::visit(Visit{}, value_);
}

std::string Value::text() const {
    if (const auto* t = std::get_if<Text>(&value_)) return t->text;
    if (const auto* p = std::get_if<Plain>(&value_)) return p->text;
    return formatted();
}

bool log_level_filter(Level level) { return level == Level::Warn || level == Level::Error; }

bool log_target_filter(std::string_view target) {
    // Only the whole first component counts: "proxy_core::log" passes, "proxy_core_x" doesn't.
    // Without a separator the count is npos and the whole target is compared.
    const std::string_view first = target.substr(0, target.find("::"));
    return first == "velmor_daveziz_lib" || first == "proxy_core";
}

Logger::Logger(Filter filter, std::vector<std::shared_ptr<Layer>> outputs, const util::Clock& clock)
    : filter_(std::move(filter)), outputs_(std::move(outputs)), clock_(clock) {}

void Logger::event(Level level, std::string_view target, std::string_view message,
                   std::initializer_list<Field> fields) {
    write(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void Logger::write(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    // Comes first, so that a refused event costs neither a clock reading nor a list of spans.
    if (!enabled(level, target)) return;
    const EnteredSpans& entered = t_entered;
    // Usually every span on the thread is this logger's; only then can the thread's list be shown as it is.
    std::vector<const SpanData*> own;
    std::span<const SpanData* const> spans(entered.spans);
    if (std::ranges::any_of(entered.owners, [this](const Logger* owner) { return owner != this; })) {
        for (std::size_t i = 0; i < entered.spans.size(); ++i) {
            // The filtered list keeps the order outermost first. It must live until the outputs
            // have run, because the event only views it.
            if (entered.owners[i] == this) own.push_back(entered.spans[i]);
        }
        spans = own;
    }
    const Event event{clock_.wall(), level, target, message, fields, spans};
    // The event points to data of the caller and of live spans, so an output that keeps it must
    // copy, as RecordingSink does.
    for (const auto& output : outputs_) output->on_event(event);
    if (log_level_filter(level)) {
        // The loaded pointer keeps the layer alive during the call, even if another thread
        // replaces it meanwhile.
        if (const auto layer = error_report_.load()) layer->on_event(event);
    }
}

void Logger::set_error_report_layer(std::shared_ptr<Layer> layer) { error_report_.store(std::move(layer)); }

bool Logger::flush(std::chrono::milliseconds limit) {
    // The limit is shared by all outputs: of 500 ms, a first output that takes 300 leaves about
    // 200 to the second. Once the time is used up, the rest are still asked, with zero.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool all = true;
    for (const auto& output : outputs_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The call stands to the left of &&, so an earlier failure doesn't keep later outputs from
        // being flushed.
        all = output->flush(std::max(left, std::chrono::milliseconds::zero())) && all;
    }
    return all;
}

Span::Span(Level level, std::string_view target, std::string_view name, std::initializer_list<Field> fields)
    : data_{name, target, level, {}, {}} {
    enter(default_logger(), fields);
}

Span::Span(Logger& logger, Level level, std::string_view target, std::string_view name,
           std::initializer_list<Field> fields)
    : data_{name, target, level, {}, {}} {
    enter(&logger, fields);
}

void Span::enter(Logger* logger, std::initializer_list<Field> fields) {
    // A refused span never sets logger_, which tells the destructor that there is nothing to undo.
    if (!logger || !logger->enabled(data_.level, data_.target)) return;
    logger_ = logger;
    data_.entered_at = logger->clock_.monotonic();
    data_.fields.assign(fields.begin(), fields.end());
    // The text is built once on entry, as every line written within the span can then reuse it.
    if (!data_.fields.empty()) {
        data_.fields_text.push_back('{');
        append_fields(data_.fields_text, data_.fields);
        data_.fields_text.push_back('}');
    }
    t_entered.spans.push_back(&data_);
    t_entered.owners.push_back(logger_);
    for (const auto& output : logger_->outputs_) output->on_span_enter(data_);
    if (log_target_filter(data_.target)) {
        // The span remembers the layer that saw it enter, so that the exit goes to the same one
        // even after an exchange.
        error_report_ = logger_->error_report_.load();
        if (error_report_) error_report_->on_span_enter(data_);
    }
}

Span::~Span() {
    if (!logger_) return;
    EnteredSpans& entered = t_entered;
    // Searched by address rather than popped, so spans may end in any order on their thread.
    const auto it = std::find(entered.spans.begin(), entered.spans.end(), &data_);
    // The pointer would otherwise stay in the list of the first thread and dangle there.
    if (it == entered.spans.end()) panic("Log-Span wurde auf einem anderen Thread verlassen, als er betreten wurde");
    // The owner goes first, since erasing the span invalidates the iterator that gives the index.
    entered.owners.erase(entered.owners.begin() + (it - entered.spans.begin()));
    entered.spans.erase(it);
    for (const auto& output : logger_->outputs_) output->on_span_exit(data_);
    if (error_report_) error_report_->on_span_exit(data_);
}

// Pairs with the release in install: whoever sees the pointer also sees the finished logger.
Logger* default_logger() { return g_default.load(std::memory_order_acquire); }

Logger* active(Level level, std::string_view target) {
    Logger* logger = default_logger();
    return logger && logger->enabled(level, target) ? logger : nullptr;
}

bool enabled(Level level, std::string_view target) { return active(level, target) != nullptr; }

void install(std::unique_ptr<Logger> logger) {
    // The exchange lets exactly one caller through, even when two threads arrive together.
    if (g_installed.exchange(true)) panic("Die Protokollierung wurde ein zweites Mal eingerichtet");
    // Never destroyed: threads may write until the very end of the process.
    g_default.store(logger.release(), std::memory_order_release);
}

bool flush(std::chrono::milliseconds limit) {
    Logger* logger = default_logger();
    // Without a logger nothing is pending, which counts as success.
    return logger ? logger->flush(limit) : true;
}

namespace detail {
// Returns the former logger for the caller to restore; ownership of neither pointer changes.
Logger* exchange_default_for_tests(Logger* logger) { return g_default.exchange(logger, std::memory_order_acq_rel); }
}  // namespace detail

}  // namespace proxy_core::log
