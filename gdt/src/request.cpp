#include "gdt/request.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gdt/fields.hpp"
#include "gdt/parser.hpp"

namespace gdt::parser {

std::expected<std::string, GdtError> write_request(const GdtRequest& request) {
    const std::array<std::pair<std::uint16_t, std::string_view>, 10> body_fields = {{
        {field::kReceiverId, request.receiver_id},
        {field::kSenderId, request.sender_id},
        {field::kCharsetCode, encoding::gdt_charset_code(request.charset)},
        {field::kGdtVersion, request.gdt_version},
        {field::kPatientNumber, request.patient_number},
        {field::kSurname, request.surname},
        {field::kFirstName, request.first_name},
        {field::kBirthDate, request.birth_date},
        {field::kSex, request.sex},
        {field::kExamCode, request.exam_code},
    }};

    std::string body;
    for (const auto& [id, text] : body_fields) {
        auto line = write_line(id, encoding::encode(request.charset, text));
        if (!line) return std::unexpected(line.error());
        body.append(*line);
    }

    const std::string head = *write_line(field::kRecordType, "6302");

    // The 8100 line's length depends on its own value. Start from a three-digit value (a 12-byte
    // line) and take the resulting total until it reproduces itself; the total grows with the
    // digits only, so this settles within a step or two.
    std::string length_text = fmt::format("{}", 12 + head.size() + body.size());
    std::string length_line;
    for (;;) {
        length_line = *write_line(field::kRecordLength, length_text);
        std::string total = fmt::format("{}", length_line.size() + head.size() + body.size());
        if (total == length_text) break;
        length_text = std::move(total);
    }

    std::string record;
    record.reserve(head.size() + length_line.size() + body.size());
    record.append(head);
    record.append(length_line);
    record.append(body);
    return record;
}

}  // namespace gdt::parser
