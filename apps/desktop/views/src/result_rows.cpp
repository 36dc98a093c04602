// The rows of the result list written straight from their texts, and the patient shown on a row.
#include <array>
#include <charconv>

#include "proxy_core/json/reader.hpp"
#include "proxy_core/records/result.hpp"
#include "velmor_daveziz_lib/views/command_results.hpp"

namespace velmor_daveziz_lib::views {

namespace {

// Each piece as json::Writer writes it: texts through append_escaped, integers in decimal by
// to_chars, a UUID as its 36 lower-case characters, an absent value as null.
void append_text(std::string& out, std::string_view text) { json::append_escaped(out, text); }

void append_text(std::string& out, const std::optional<std::string_view>& text) {
    if (text) {
        json::append_escaped(out, *text);
    } else {
        out += "null";
    }
}

template <class T>
void append_number(std::string& out, T value) {
    std::array<char, 24> digits{};
    const auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    out.append(digits.data(), static_cast<std::size_t>(end - digits.data()));
}

void append_number(std::string& out, const std::optional<std::int64_t>& value) {
    if (value) {
        append_number(out, *value);
    } else {
        out += "null";
    }
}

void append_uuid(std::string& out, const util::Uuid& id) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::array<char, 38> text{};
    std::size_t at = 0;
    text[at++] = '"';
    const auto& bytes = id.bytes();
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text[at++] = '-';
        text[at++] = hex[bytes[i] >> 4];
        text[at++] = hex[bytes[i] & 0x0f];
    }
    text[at++] = '"';
    out.append(text.data(), at);
}

std::optional<std::string_view> viewed(const std::optional<std::string>& text) {
    return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

}  // namespace

ResultSummaryText text_of(const ResultSummary& summary) {
    return ResultSummaryText{.result_id = summary.result_id,
                             .tenant_id = viewed(summary.tenant_id),
                             .device_id = summary.device_id,
                             .device_name = summary.device_name,
                             .created_at = summary.created_at,
                             .uploaded_at = summary.uploaded_at,
                             .match_state = summary.match_state,
                             .value_count = summary.value_count,
                             .attachment_count = summary.attachment_count,
                             .patient_label = viewed(summary.patient_label),
                             .patient_geburtsdatum = viewed(summary.patient_geburtsdatum),
                             .patient_ref = viewed(summary.patient_ref),
                             .customer_label = viewed(summary.customer_label),
                             .customer_url = viewed(summary.customer_url),
                             .upload_error = viewed(summary.upload_error),
                             .skipped_files = &summary.skipped_files};
}

void append_result_summary(std::string& out, const ResultSummaryText& r) {
    // The keys and their order of write_value(ResultSummary).
    out += R"({"result_id":)";
    append_uuid(out, r.result_id);
    out += R"(,"tenant_id":)";
    append_text(out, r.tenant_id);
    out += R"(,"device_id":)";
    append_text(out, r.device_id);
    out += R"(,"device_name":)";
    append_text(out, r.device_name);
    out += R"(,"created_at":)";
    append_number(out, r.created_at);
    out += R"(,"uploaded_at":)";
    append_number(out, r.uploaded_at);
    out += R"(,"match_state":)";
    append_text(out, r.match_state);
    out += R"(,"value_count":)";
    append_number(out, r.value_count);
    out += R"(,"attachment_count":)";
    append_number(out, r.attachment_count);
    out += R"(,"patient_label":)";
    append_text(out, r.patient_label);
    out += R"(,"patient_geburtsdatum":)";
    append_text(out, r.patient_geburtsdatum);
    out += R"(,"patient_ref":)";
    append_text(out, r.patient_ref);
    out += R"(,"customer_label":)";
    append_text(out, r.customer_label);
    out += R"(,"customer_url":)";
    append_text(out, r.customer_url);
    out += R"(,"upload_error":)";
    append_text(out, r.upload_error);
    out += R"(,"skipped_files":)";
    if (r.skipped_files != nullptr && !r.skipped_files->empty()) {
        out += json::to_text(*r.skipped_files);
    } else {
        out += "[]";
    }
    out += '}';
}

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
