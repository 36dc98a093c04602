// Identifiers of the GDT fields this program writes or reads.
#pragma once

#include <cstdint>

namespace gdt::parser::field {

// Values here must stay at or below 9999: `write_line` refuses 10000 with `InvalidLine`, although
// the 16-bit type would hold it.
inline constexpr std::uint16_t kPatientNumber = 3000;
inline constexpr std::uint16_t kSurname = 3101;
inline constexpr std::uint16_t kFirstName = 3102;
inline constexpr std::uint16_t kBirthDate = 3103;
inline constexpr std::uint16_t kInsuranceNumber = 3105;
inline constexpr std::uint16_t kSex = 3110;
inline constexpr std::uint16_t kFileReference = 6305;
// The first field with this identifier sets the type `parse_record` gives the record, wherever it
// stands; without one that reads as a number the whole record is refused.
inline constexpr std::uint16_t kRecordType = 8000;
inline constexpr std::uint16_t kRecordLength = 8100;
inline constexpr std::uint16_t kReceiverId = 8315;
inline constexpr std::uint16_t kSenderId = 8316;
inline constexpr std::uint16_t kExamCode = 8402;
inline constexpr std::uint16_t kTestIdent = 8410;
inline constexpr std::uint16_t kTestName = 8411;
inline constexpr std::uint16_t kResultValue = 8420;
inline constexpr std::uint16_t kUnit = 8421;
inline constexpr std::uint16_t kNormalRange = 8460;
// Too coarse to choose a decoder from: "3" stands for four of the five character sets, "2" for
// Cp437 alone.
inline constexpr std::uint16_t kCharsetCode = 9206;
inline constexpr std::uint16_t kGdtVersion = 9218;

}  // namespace gdt::parser::field
