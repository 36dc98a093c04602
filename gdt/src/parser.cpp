#include "gdt/parser.hpp"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "gdt/fields.hpp"
#include "utf.hpp"

namespace gdt::parser {
namespace {

constexpr std::size_t kMinLineBytes = 9;    // 3 length digits, 4 identifier digits, CR LF
constexpr std::size_t kContentOffset = 7;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The first CR that is directly followed by LF in [begin, end), or null.
const char* find_crlf(const char* begin, const char* end) {
    const char* p = begin;
    while (end - p >= 2) {
        const auto* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<std::size_t>(end - p - 1)));
        if (cr == nullptr) return nullptr;
        if (cr[1] == '\n') return cr;
        p = cr + 1;
    }
    return nullptr;
}

// One number field of a line, read the tolerant way; the two texts are its failure reasons.
std::expected<std::uint64_t, GdtError> read_number_field(std::string_view digits, std::uint64_t max,
                                                         std::string_view not_utf8,
                                                         std::string_view not_parsable) {
    if (!encoding::detail::is_valid_utf8(digits)) return std::unexpected(GdtError::invalid_line(std::string(not_utf8)));
    const auto value = parse_unsigned(digits, max);
    if (!value) return std::unexpected(GdtError::invalid_line(fmt::format("{}: {}", not_parsable, digits)));
    return *value;
}

}  // namespace

std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::expected<GdtLine, GdtError> parse_line(std::string_view line) {
    if (line.size() < kMinLineBytes) return std::unexpected(GdtError::invalid_line("Zeile zu kurz (< 9 Bytes)"));

    std::uint16_t id = 0;
    const char* p = line.data();
    if (is_digit(p[0]) && is_digit(p[1]) && is_digit(p[2]) && is_digit(p[3]) && is_digit(p[4]) && is_digit(p[5]) &&
        is_digit(p[6])) {
        // The usual case: seven plain digits; the declared length is not used.
        id = static_cast<std::uint16_t>((p[3] - '0') * 1000 + (p[4] - '0') * 100 + (p[5] - '0') * 10 + (p[6] - '0'));
    } else {
        const auto length =
            read_number_field(line.substr(0, 3), std::numeric_limits<std::uint64_t>::max(), "Längenfeld kein UTF-8",
                              "Länge nicht parsierbar");
        if (!length) return std::unexpected(length.error());
        const auto parsed_id = read_number_field(line.substr(3, 4), std::numeric_limits<std::uint16_t>::max(),
                                                 "Feld-ID kein UTF-8", "Feld-ID nicht parsierbar");
        if (!parsed_id) return std::unexpected(parsed_id.error());
        id = static_cast<std::uint16_t>(*parsed_id);
    }

    std::size_t end = line.size();
    if (line.ends_with("\r\n")) end -= 2;
    return GdtLine{id, line.substr(kContentOffset, end - kContentOffset)};
}

std::expected<std::string, GdtError> write_line(std::uint16_t id, std::string_view content) {
    if (content.size() > kMaxContentBytes) return std::unexpected(GdtError::field_too_long(content.size()));
    if (id > 9999) return std::unexpected(GdtError::invalid_line(fmt::format("Feld-ID nicht vierstellig: {}", id)));
    std::string line;
    line.reserve(content.size() + kMinLineBytes);
    fmt::format_to(std::back_inserter(line), "{:03}{:04}", content.size() + kMinLineBytes, id);
    line.append(content);
    line.append("\r\n");
    return line;
}

std::expected<GdtRecord, GdtError> parse_record(std::string_view bytes, encoding::GdtCharset charset) {
    GdtRecord record;
    // Result lines are rarely shorter than this; a closer guess saves a few reallocations.
    record.fields.reserve(bytes.size() / 24 + 1);

    const char* const begin = bytes.data();
    const char* const end = begin + bytes.size();
    const char* pos = begin;
    while (end - pos >= 2) {
        std::string_view line;
        if (const char* cr = find_crlf(pos, end)) {
            const auto before = static_cast<std::size_t>(cr - pos);
            line = std::string_view(pos, before + 2);
            pos = cr + 2;
            if (before < kContentOffset) continue;  // an empty or truncated line
        } else {
            const auto rest = static_cast<std::size_t>(end - pos);
            if (rest < kMinLineBytes) break;  // a trailing fragment
            line = std::string_view(pos, rest);
            pos = end;
        }
        auto parsed = parse_line(line);
        if (!parsed) continue;  // malformed lines never fail a record
        record.fields.push_back(GdtField{parsed->id, encoding::decode(charset, parsed->content)});
    }

    for (const GdtField& f : record.fields) {
        if (f.id != field::kRecordType) continue;
        // Only the first 8000 counts, readable or not.
        const auto type = parse_unsigned(f.value, std::numeric_limits<std::uint16_t>::max());
        if (!type) break;
        record.record_type = static_cast<std::uint16_t>(*type);
        return record;
    }
    return std::unexpected(GdtError::missing_field("8000 (Satzart)"));
}

std::optional<std::string> GdtRecord::first_value(std::uint16_t id) const {
    for (const GdtField& f : fields) {
        if (f.id == id) return f.value;
    }
    return std::nullopt;
}

std::vector<std::string> GdtRecord::all_values(std::uint16_t id) const {
    std::vector<std::string> values;
    for (const GdtField& f : fields) {
        if (f.id == id) values.push_back(f.value);
    }
    return values;
}

}  // namespace gdt::parser
