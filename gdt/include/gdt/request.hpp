// The request record 6302 (a request for an examination) that goes into a device's export
// directory.
//
// The record is the head line 8000 "6302", the record length 8100 and then the body lines 8315,
// 8316, 9206, 9218, 3000, 3101, 3102, 3103, 3110, 8402 in exactly this order. Every body line is
// written, an empty one as a 9-byte line. Contents go out as given, encoded with `charset`: nothing
// is reformatted, shortened or validated (a birth date in another form than TTMMJJJJ stays as it
// is). Field 9206 holds "2" for code page 437 and "3" for every other set. Field 8100 holds the byte
// length of the whole record, CR LF included, in decimal without leading zeros; as its own line
// counts, it is found by iterating to a fixed point.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "gdt/encoding.hpp"
#include "gdt/error.hpp"

namespace gdt::parser {

// The GDT version this program writes in field 9218.
inline constexpr std::string_view kGdtVersion = "02.10";

struct GdtRequest {
    std::string patient_number;  // 3000
    std::string surname;         // 3101
    std::string first_name;      // 3102
    std::string birth_date;      // 3103
    std::string sex;             // 3110
    std::string exam_code;       // 8402
    std::string receiver_id;     // 8315, the device software's GDT identifier
    std::string sender_id;       // 8316, this program's GDT identifier
    std::string gdt_version{kGdtVersion};  // 9218
    encoding::GdtCharset charset = encoding::kDefaultCharset;  // 9206 and every content
};

// The bytes of the whole record. Fails only with `FieldTooLong` for the first content that exceeds
// 990 bytes after encoding (an unrepresentable character never fails; it becomes "?").
std::expected<std::string, GdtError> write_request(const GdtRequest& request);

}  // namespace gdt::parser
