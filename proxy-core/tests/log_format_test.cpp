/*
 * Compares complete log lines, character by character, with and without colour. A logger that
 * accepts every level hands its events to a sink, which formats them on arrival and keeps the
 * text. Time comes from a manual clock, so a line's timestamp changes only when a test advances
 * that clock. Events pick up the spans open at that moment, so the order in which spans open and
 * close around them decides the expected prefixes.
 */
#include "proxy_core/log/format.hpp"
#include "proxy_core/log/log.hpp"
#include "proxy_core/log/recording_sink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

using namespace std::chrono_literals;
namespace vlog = proxy_core::log;
using vlog::Level;

namespace {

// The fraction of 250 microseconds has leading zeros, so a formatter that drops the padding would
// print .250 instead of .000250 and fail.
const proxy_core::util::Clock::WallTime kMarch1 =
    std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 8h + 15min + 2s + 250us;

// An output that keeps the formatted lines.
class LineSink final : public vlog::Layer {
public:
    explicit LineSink(bool colour) : colour_(colour) {}
    // Formats inside the callback, so nothing of the event has to outlive the call.
    void on_event(const vlog::Event& event) override { lines.push_back(vlog::format_line(event, colour_)); }
    std::vector<std::string> lines;

private:
    bool colour_;
};

// Members are built in declaration order, and the logger's initializer uses both clock and sink,
// so it has to stay last. On destruction the logger then goes first, while the clock it reads
// still exists.
struct Fixture {
    explicit Fixture(bool colour = false)
        : clock(kMarch1),
          sink(std::make_shared<LineSink>(colour)),
          logger(vlog::Filter::at_least(Level::Trace), {sink}, clock) {}
    proxy_core::util::ManualClock clock;
    std::shared_ptr<LineSink> sink;
    vlog::Logger logger;
};

}  // namespace

TEST(LogFormat, TimeIsUtcWithMicroseconds) {
    using std::chrono::sys_days;
    using std::chrono::year;
    struct Case {
        proxy_core::util::Clock::WallTime time;
        const char* text;
    };
    // The year-end case has 999 ns beyond the last microsecond: they are cut off, since rounding
    // up would carry the time into 2027. The case one microsecond before the epoch needs rounding
    // towards the past, which gives the last microsecond of 1969 and not a negative fraction.
    const Case cases[] = {
        {kMarch1, "2026-03-01T08:15:02.000250Z"},
        {sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s + 999999us + 999ns, "2026-12-31T23:59:59.999999Z"},
        {sys_days{year{2024} / 2 / 29}, "2024-02-29T00:00:00.000000Z"},
        {proxy_core::util::Clock::WallTime{} - 1us, "1969-12-31T23:59:59.999999Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(vlog::format_time(c.time), c.text);
    EXPECT_EQ(vlog::format_date(kMarch1), "2026-03-01");
}

// Level names are right-aligned to five columns, hence two blanks before INFO and WARN but one
// before ERROR. String values are quoted and escaped; numbers, booleans and values wrapped in
// plain() appear bare.
TEST(LogFormat, LinesWithoutColour) {
    Fixture f;
    f.logger.event(Level::Info, "proxy_core::engine", "Engine gestartet");
    f.logger.event(Level::Warn, "proxy_core::connectors::gdt", "Datei bleibt liegen",
                   {{"file", "ERG \"1\".gdt\n"},
                    {"size", 12},
                    {"kind", vlog::plain("result")},
                    {"retry", false},
                    {"offset", -3},
                    {"ratio", 0.5}});
    f.logger.event(Level::Error, "velmor_daveziz_lib", "", {{"code", 7u}, {"why", "a\\b\x1b"}});
    f.logger.event(Level::Debug, "proxy_core::cloud", "Anfrage");
    f.logger.event(Level::Trace, "proxy_core::cloud", "Antwort");
    EXPECT_EQ(f.sink->lines, (std::vector<std::string>{
                                 "2026-03-01T08:15:02.000250Z  INFO proxy_core::engine: Engine gestartet\n",
                                 "2026-03-01T08:15:02.000250Z  WARN proxy_core::connectors::gdt: Datei bleibt liegen "
                                 "file=\"ERG \\\"1\\\".gdt\\n\" size=12 kind=result retry=false offset=-3 ratio=0.5\n",
                                 "2026-03-01T08:15:02.000250Z ERROR velmor_daveziz_lib: code=7 why=\"a\\\\b\\u{1b}\"\n",
                                 "2026-03-01T08:15:02.000250Z DEBUG proxy_core::cloud: Anfrage\n",
                                 "2026-03-01T08:15:02.000250Z TRACE proxy_core::cloud: Antwort\n",
                             }));
}

// Messages show names from devices and the cloud plainly: quotes and backslashes stay as they
// are, control characters are escaped, so a name cannot end the line or forge the next one.
TEST(LogFormat, MessagesKeepTheirTextButNotTheirControlCharacters) {
    Fixture f;
    f.logger.event(Level::Debug, "proxy_core::watcher", "Ready: /import/sub\\a \"b\".gdt");
    // The text after the newline imitates a complete ERROR line. It has to stay within the one
    // WARN line, so the expected list holds two entries, not three.
    f.logger.event(Level::Warn, "proxy_core::watcher", "Ready: a.gdt\n2026-03-01T08:15:02.000250Z ERROR x\x1b[31m\r\t");
    EXPECT_EQ(f.sink->lines,
              (std::vector<std::string>{
                  "2026-03-01T08:15:02.000250Z DEBUG proxy_core::watcher: Ready: /import/sub\\a \"b\".gdt\n",
                  "2026-03-01T08:15:02.000250Z  WARN proxy_core::watcher: Ready: a.gdt\\n"
                  "2026-03-01T08:15:02.000250Z ERROR x\\u{1b}[31m\\r\\t\n",
              }));
}

// Span names are joined by a bare colon, and a colon with a blank separates the last one from the
// target. Braces appear only for spans with fields, so connector.gdt.import has none.
TEST(LogFormat, NestedSpansOutermostFirst) {
    Fixture f;
    {
        vlog::Span outer(f.logger, Level::Info, "proxy_core::engine", "job.dispatch", {{"job_id", "J1"}});
        f.logger.event(Level::Info, "proxy_core::engine", "vergeben");
        {
            vlog::Span inner(f.logger, Level::Info, "proxy_core::connectors::gdt", "connector.gdt.import");
            // Leaves before inner at the end of the block, because locals are destroyed in reverse
            // order; spans thus close from the inside out.
            vlog::Span third(f.logger, Level::Info, "proxy_core::upload", "result.upload.attempt",
                             {{"attempt", 2}, {"mode", vlog::plain("multipart")}});
            f.logger.event(Level::Info, "proxy_core::upload", "gesendet", {{"bytes", 10}});
        }
        // Moves 02.000250 to 03.500250. The remaining two lines carry the new time, which shows
        // that it is read per event and not when the span opens.
        f.clock.advance(1500ms);
        f.logger.event(Level::Info, "proxy_core::engine", "fertig");
    }
    // The outer span has closed, so the prefix is gone altogether.
    f.logger.event(Level::Info, "proxy_core::engine", "danach");
    EXPECT_EQ(f.sink->lines,
              (std::vector<std::string>{
                  "2026-03-01T08:15:02.000250Z  INFO job.dispatch{job_id=\"J1\"}: proxy_core::engine: vergeben\n",
                  "2026-03-01T08:15:02.000250Z  INFO job.dispatch{job_id=\"J1\"}:connector.gdt.import:"
                  "result.upload.attempt{attempt=2 mode=multipart}: proxy_core::upload: gesendet bytes=10\n",
                  "2026-03-01T08:15:03.500250Z  INFO job.dispatch{job_id=\"J1\"}: proxy_core::engine: fertig\n",
                  "2026-03-01T08:15:03.500250Z  INFO proxy_core::engine: danach\n",
              }));
}

// Dim (2) marks time and target, bold (1) span names, italic (3) the event's field names, yellow
// (33) WARN and red (31) ERROR. The padding blank of WARN lies inside the coloured part, and the
// fields in a span's braces stay uncoloured. Each coloured part ends with its own reset, so no
// colour runs on into the following text.
TEST(LogFormat, ColoursMarkTimeLevelSpansTargetAndFieldNames) {
    Fixture f(true);
    {
        vlog::Span span(f.logger, Level::Info, "proxy_core::engine", "engine.start", {{"n", 1}});
        f.logger.event(Level::Warn, "proxy_core::engine", "langsam", {{"ms", 900}});
    }
    f.logger.event(Level::Error, "proxy_core::engine", "weg");
    EXPECT_EQ(f.sink->lines, (std::vector<std::string>{
                                 "\x1b[2m2026-03-01T08:15:02.000250Z\x1b[0m \x1b[33m WARN\x1b[0m "
                                 "\x1b[1mengine.start\x1b[0m{n=1}: \x1b[2mproxy_core::engine:\x1b[0m langsam "
                                 "\x1b[3mms\x1b[0m=900\n",
                                 "\x1b[2m2026-03-01T08:15:02.000250Z\x1b[0m \x1b[31mERROR\x1b[0m "
                                 "\x1b[2mproxy_core::engine:\x1b[0m weg\n",
                             }));
}
