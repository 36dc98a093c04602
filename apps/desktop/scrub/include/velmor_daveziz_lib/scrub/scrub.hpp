// Scrubbing of personal data: nothing leaves the program as an error report before e-mail
// addresses, file and directory paths and runs of six or more digits have been replaced by fixed
// placeholders. UUIDs stay: they are the only key by which support can match a report to one job or
// result.
//
// Contract:
//   * kMuster is the one redaction pattern, a single alternation of four named groups tried in this
//     order at every position: `uuid` (kept as it is), `email` ("<email>"), `pfad` ("<pfad>": a
//     drive-letter path, a rooted path with at least two slashes, or a path inside "spool"), `zahl`
//     ("<zahl>": six or more ASCII digits, also inside a word). The first alternative that matches
//     at the leftmost position wins (not the longest); repetitions are greedy. `\s` is Unicode white
//     space and `\b` a Unicode word boundary, so a letter with a diacritic is a word character.
//     The web front end scrubs with the same pattern and the same placeholders, so that one message
//     gives one text on both sides: the placeholders must not change.
//   * pattern() compiles kMuster once, on first use, for the whole process; all threads share it.
//     It cannot fail for this pattern: a failure ends the process ("Redaktionsmuster ist gültig").
//   * scrub_text() replaces every non-overlapping match, left to right, in one pass. A text that is
//     not well-formed UTF-8 is first made so (each bad byte becomes U+FFFD): the result is always
//     valid UTF-8. Scrubbing is idempotent: the placeholders hold nothing the pattern matches.
//   * scrub_event() removes the server name, the user, the extra data and the debug metadata,
//     scrubs the message and each exception's value, and scrubs each tag value and then cuts it to
//     its first 64 code points. Tag names, exception types and stack traces are left to the envelope
//     writer, which passes every text field of what it sends through scrub_text() as well.
//   * Both functions may run on any thread at the same time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "velmor_daveziz_lib/report_event/event.hpp"

struct pcre2_real_code_8;

namespace velmor_daveziz_lib::scrub {

inline constexpr std::string_view kMuster =
    R"re((?P<uuid>[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}))re"
    R"re(|(?P<email>[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}))re"
    R"re(|(?P<pfad>[A-Za-z]:[\\/](?:[^\r\n"'/\\]+[\\/])*[^\s"'/\\]*)re"
    R"re(|/(?:[^\r\n"'/]+/)+[^\s"'/\\]*)re"
    R"re(|\bspool[/\\](?:[^\r\n"'/\\]+[/\\])*[^\s"'/\\]*))re"
    R"re(|(?P<zahl>[0-9]{6,}))re";

inline constexpr std::string_view kEmailPlaceholder = "<email>";
inline constexpr std::string_view kPathPlaceholder = "<pfad>";
inline constexpr std::string_view kNumberPlaceholder = "<zahl>";

// Tag values longer than this many code points are cut after scrubbing.
inline constexpr std::size_t kTagValueLimit = 64;

// The compiled kMuster (UTF and Unicode properties on).
const pcre2_real_code_8& pattern();

std::string scrub_text(std::string_view text);

report_event::Event scrub_event(report_event::Event event);

// The first `limit` code points of a well-formed UTF-8 text; the whole text when it has no more.
std::string cut_code_points(std::string_view text, std::size_t limit);

}  // namespace velmor_daveziz_lib::scrub
