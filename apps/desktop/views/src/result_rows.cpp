// The patient shown on a row of the result list, read from the stored text in one pass where it can be.
#include <array>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/records/result.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::views {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A pass over a text that the JSON reader's quick check vouched for, so every token is known to be
// well-formed; it only has to find where each one ends.
class CheckedScan {
public:
    explicit CheckedScan(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    void blanks() {
        while (p_ < end_ && is_blank(*p_)) ++p_;
    }
    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void next() { ++p_; }

    // The string at the current quote as it stands between its quotes, and whether it holds an
    // escape (then its bytes are not its text).
    std::string_view string(bool& escaped) {
        const char* begin = ++p_;
        escaped = false;
        while (*p_ != '"') {
            if (*p_ == '\\') {
                escaped = true;
                ++p_;
            }
            ++p_;
        }
        return std::string_view(begin, static_cast<std::size_t>(p_++ - begin));
    }

    // Passes over one value of any kind.
    void skip_value() {
        std::size_t depth = 0;
        do {
            bool escaped = false;
            switch (*p_) {
                case '"': string(escaped); break;
                case '{':
                case '[':
                    ++depth;
                    ++p_;
                    break;
                case '}':
                case ']':
                    --depth;
                    ++p_;
                    break;
                default:
                    // A number or a literal, or the blanks, commas and colons between the parts of a
                    // container.
                    ++p_;
                    while (p_ < end_ && !is_blank(*p_) && *p_ != ',' && *p_ != ':' && *p_ != '}' && *p_ != ']' &&
                           *p_ != '"' && *p_ != '{' && *p_ != '[') {
                        ++p_;
                    }
            }
        } while (depth > 0);
    }

private:
    const char* p_;
    const char* end_;
};

enum class Scanned { Match, NoMatch, Unsure };

// The three members of a PatientMatch read from the bytes. Unsure where the record reader has to
// decide: anything but an object, a key or value with an escape, a key given twice, a value of a
// declared key that is not a text.
Scanned scan_patient(std::string_view text, std::array<std::string_view, 3>& values) {
    static constexpr std::array<std::string_view, 3> keys = {"name", "vorname", "geburtsdatum"};
    if (!json::detail::quick_check(text)) return Scanned::Unsure;
    CheckedScan scan(text);
    scan.blanks();
    if (!scan.at('{')) return Scanned::Unsure;
    scan.next();
    scan.blanks();
    std::array<bool, 3> seen{};
    while (scan.at('"')) {
        bool escaped = false;
        const std::string_view key = scan.string(escaped);
        if (escaped) return Scanned::Unsure;
        scan.blanks();
        scan.next();  // the colon
        scan.blanks();
        std::size_t index = 0;
        while (index < keys.size() && keys[index] != key) ++index;
        if (index == keys.size()) {
            scan.skip_value();
        } else {
            if (seen[index] || !scan.at('"')) return Scanned::Unsure;
            values[index] = scan.string(escaped);
            if (escaped) return Scanned::Unsure;
            seen[index] = true;
        }
        scan.blanks();
        if (!scan.at(',')) break;
        scan.next();
        scan.blanks();
    }
    // A required member missing: the reader's MissingField.
    return seen[0] && seen[1] && seen[2] ? Scanned::Match : Scanned::NoMatch;
}

}  // namespace

bool read_result_patient(std::string_view text, std::string& label, std::string& geburtsdatum) {
    label.clear();
    geburtsdatum.clear();
    std::array<std::string_view, 3> values;
    switch (scan_patient(text, values)) {
        case Scanned::Match:
            // Checked, unescaped texts: their bytes are their values.
            label.append(values[0]).append(", ").append(values[1]);
            geburtsdatum.append(values[2]);
            return true;
        case Scanned::NoMatch: return false;
        case Scanned::Unsure: break;
    }
    auto match = proxy_core::records::parse_patient_match(text);
    if (!match) return false;
    label = patient_label(*match);
    geburtsdatum = std::move(match->geburtsdatum);
    return true;
}

}  // namespace velmor_daveziz_lib::views
