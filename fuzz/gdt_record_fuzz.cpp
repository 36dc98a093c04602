// GDT records from any bytes: every block layer must give the record of the line-by-line reading
// (the input cut at each CR LF, each line read by parse_line, each content decoded alone), in the
// character set the first byte chooses. A difference, a line whose head parse_line reads other
// than its two number fields say, or a field that write_line writes so that it reads back otherwise,
// ends the run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "../gdt/src/record_reader.hpp"
#include "gdt/encoding.hpp"
#include "gdt/parser.hpp"
#include "gdt/test_results.hpp"

namespace {

using gdt::encoding::GdtCharset;
using gdt::parser::detail::BlockPath;

struct Reading {
    std::uint16_t type = 0;
    std::vector<std::pair<std::uint16_t, std::string>> fields;
};

[[noreturn]] void differs(const char* what, BlockPath path, GdtCharset charset) {
    std::fprintf(stderr, "%s: block layer %d, %s\n", what, static_cast<int>(path),
                 std::string(gdt::encoding::charset_name(charset)).c_str());
    std::abort();
}

[[noreturn]] void breach(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// parse_line's seven-digit fast path against the two number fields read on their own, and the
// line as write_line writes its field again, which must read back the same.
void check_line(std::string_view line, const std::expected<gdt::parser::GdtLine, gdt::parser::GdtError>& read) {
    const auto length = gdt::parser::parse_unsigned(line.substr(0, 3), UINT64_MAX);
    const auto id = gdt::parser::parse_unsigned(line.substr(3, 4), UINT16_MAX);
    const bool readable = length.has_value() && id.has_value();
    if (read.has_value() != readable || (readable && read->id != *id))
        breach("parse_line reads a line head other than its number fields say");
    if (!read || read->id > 9999 || read->content.size() > gdt::parser::kMaxContentBytes) return;
    const auto written = gdt::parser::write_line(read->id, read->content);
    if (!written) breach("write_line refuses a field within its bounds");
    const auto again = gdt::parser::parse_line(*written);
    if (!again || *again != *read) breach("a line written by write_line reads back otherwise");
}

// The record as its header describes it, one line at a time.
std::expected<Reading, std::string> line_by_line(std::string_view in, GdtCharset charset) {
    Reading reading;
    while (!in.empty()) {
        std::string_view line;
        const std::size_t crlf = in.find("\r\n");
        if (crlf != std::string_view::npos) {
            line = in.substr(0, crlf + 2);
            in.remove_prefix(crlf + 2);
            if (crlf < 7) continue;
        } else {
            line = in;
            in = {};
            if (line.size() < 9) break;
        }
        const auto read = gdt::parser::parse_line(line);
        check_line(line, read);
        if (read) reading.fields.emplace_back(read->id, gdt::encoding::decode(charset, read->content));
    }
    for (const auto& [id, value] : reading.fields) {
        if (id != 8000) continue;
        const auto type = gdt::parser::parse_unsigned(value, UINT16_MAX);
        if (!type) break;
        reading.type = static_cast<std::uint16_t>(*type);
        return reading;
    }
    return std::unexpected(gdt::parser::GdtError::missing_field("8000 (Satzart)").display());
}

void check_record(const gdt::parser::GdtRecord& record, const Reading& expected, BlockPath path, GdtCharset charset) {
    if (record.record_type != expected.type) differs("record type", path, charset);
    const auto fields = record.fields();
    if (fields.size() != expected.fields.size()) differs("number of fields", path, charset);
    for (std::size_t k = 0; k < fields.size(); ++k) {
        if (fields[k].id != expected.fields[k].first) differs("field identifier", path, charset);
        if (record.value(fields[k]) != expected.fields[k].second) differs("field value", path, charset);
    }
    if (gdt::parser::test_result_count(fields) != gdt::parser::test_results(fields).size())
        differs("number of test results", path, charset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const GdtCharset charset = gdt::encoding::kAllCharsets[data[0] % gdt::encoding::kAllCharsets.size()];
    // The record's bytes in a buffer of their own exact size, so that a read beyond them shows.
    const std::vector<char> bytes(data + 1, data + size);
    const std::string_view in(bytes.data(), bytes.size());

    const auto expected = line_by_line(in, charset);
    for (const BlockPath path : {BlockPath::Portable, BlockPath::Wide, BlockPath::Scalar}) {
        const auto record = gdt::parser::detail::parse_record_with(in, charset, path);
        if (record.has_value() != expected.has_value()) differs("record read or refused", path, charset);
        if (record) {
            check_record(*record, *expected, path, charset);
        } else if (record.error().display() != expected.error()) {
            differs("refusal", path, charset);
        }
    }
    return 0;
}
