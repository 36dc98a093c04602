/*
 * Renders an event as one line of text: time, level, entered spans, target, message and fields,
 * closed by a newline. Colour only wraps single pieces in escape sequences, so the visible text is
 * the same with and without it. Each coloured piece ends with a reset, so no style runs into the
 * next one.
 */
#include "proxy_core/log/format.hpp"

#include <chrono>

#include <fmt/format.h>

#include "util/quoted.hpp"

namespace proxy_core::log {

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::Trace: return "\x1b[35m";
        case Level::Debug: return "\x1b[34m";
        case Level::Info: return "\x1b[32m";
        case Level::Warn: return "\x1b[33m";
        case Level::Error: return "\x1b[31m";
    }
    return "";
}

// Appends `text` in `style` when colours are on.
void styled(std::string& out, bool colour, std::string_view style, std::string_view text) {
    if (colour) out.append(style);
    out.append(text);
    if (colour) out.append(kReset);
}

}  // namespace

std::string format_date(util::Clock::WallTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                       static_cast<unsigned>(date.day()));
}

std::string format_time(util::Clock::WallTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    // Microseconds since midnight, from which all the clock parts are divided out: 3,661,000,005
    // gives 3661 seconds and the text 01:01:01.000005.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time - day).count();
    const auto seconds = micros / 1'000'000;
    return fmt::format("{}T{:02}:{:02}:{:02}.{:06}Z", format_date(time), seconds / 3600, seconds / 60 % 60,
                       seconds % 60, micros % 1'000'000);
}

std::string format_line(const Event& event, bool colour) {
    std::string line;
    line.reserve(128);
    styled(line, colour, kDim, format_time(event.time));
    line.push_back(' ');
    // Padded to five characters before the colour is added, so that the escape bytes don't count
    // towards the width and the columns stay aligned.
    styled(line, colour, level_colour(event.level), fmt::format("{:>5}", level_name(event.level)));
    line.push_back(' ');
    for (const SpanData* span : event.spans) {
        styled(line, colour, kBold, span->name);
        // The span's field text already carries its braces, so spans a and b read "a{x=1}:b:"
        // before the space that ends the list.
        line.append(span->fields_text);
        line.push_back(':');
    }
    if (!event.spans.empty()) line.push_back(' ');
    styled(line, colour, kDim, fmt::format("{}:", event.target));
    line.push_back(' ');
    // Messages show file names and failure texts from devices and the cloud plainly; their control
    // characters are escaped, so that no message breaks its line or forges another.
    line.append(util::controls_escaped(event.message));
    for (const Field& field : event.fields) {
        // The address comparison recognises the first field. After an empty message it needs no
        // space, since one already follows the target.
        if (!event.message.empty() || &field != event.fields.data()) line.push_back(' ');
        styled(line, colour, kItalic, field.name);
        line.push_back('=');
        line.append(field.value.formatted());
    }
    line.push_back('\n');
    return line;
}

}  // namespace proxy_core::log
