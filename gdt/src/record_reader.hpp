// The record reader behind parse_record, inside the library (and its tests).
//
// A record is read in two layers. The block layer finds the line ends of a stretch of 64-byte
// blocks at once and takes the usual line (seven digits, a short ASCII content) without a branch
// of its own, and lines of up to 63 bytes of content with a few bytes beyond ASCII in a branch;
// every other line goes to the general reading, which decides every form exactly. The
// block layer exists three times: a portable one (SSE2 where the target has it), on x86-64 machines
// with AVX2 and BMI2 a wide one chosen once at run time, and a scalar one without vectors, which is
// what the portable one is on machines without SSE2. Each comes with its own decoders of contents
// beyond ASCII, which the general reading uses too. All give the same record for every input; the
// tests hold them against each other and against a plain line-by-line reading.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include "gdt/parser.hpp"
#include "utf.hpp"

namespace gdt::parser::detail {

// Which block layer reads a record.
enum class BlockPath {
    Portable,
    Wide,    // AVX2 and BMI2; taken only where the machine has them
    Scalar,  // no vectors, as on machines without SSE2
};

// The decoders of contents beyond ASCII of one block layer. Both decode the bytes [s, s_end) to
// `w` (room for three bytes a byte, and the text's slack beyond) and give the end of what they
// wrote; reads stay before `in_end`. `single_byte` takes the 256 forms of a single-byte set (after
// any byte-order mark has been ruled out); `utf8` expects a first byte that is not ASCII.
struct ContentDecoders {
    char* (*single_byte)(const char* s, const char* s_end, char* w, const encoding::detail::Utf8Char* forms,
                         const char* in_end);
    char* (*utf8)(const char* s, const char* s_end, char* w, const char* in_end);
};

// Whether this machine runs the wide block layer.
bool wide_blocks_available();

// parse_record through the given block layer (the portable one where the wide one is asked for
// and not available).
std::expected<GdtRecord, GdtError> parse_record_with(std::string_view bytes, encoding::GdtCharset charset,
                                                     BlockPath path);

// The state of one reading: the record being filled, its field list and text as raw places (kept
// out of the record while reading so that stores through a char pointer do not force them back to
// memory), and the input.
class RecordReader {
public:
    RecordReader(std::string_view bytes, encoding::GdtCharset charset, const ContentDecoders& decoders);

    // The general reading of one line of `before_terminator` bytes, followed by CR LF when
    // `terminated`: any head, any content, appended when parse_line takes it.
    void read_line(const char* p, std::size_t before_terminator, bool terminated);
    // A CR LF-terminated line that the block layer does not take itself (a head that is not seven
    // digits, a short or long line, many or other bytes beyond ASCII). Leaves room for the bytes up to
    // `stretch_last`, as the block layer expects.
    void other_line(const char* p, std::size_t before, const char* stretch_last);
    // Room for the values of every line up to `last` as they stand.
    void room_for_lines_up_to(const char* last) {
        const std::ptrdiff_t rest = last - line_start;
        if (rest > 0 && static_cast<std::size_t>(rest) > text_cap - used) grow(static_cast<std::size_t>(rest));
    }
    void room_for_fields(std::size_t more) {
        if (field_cap - field_count < more) grow_fields(more);
    }
    // Writes the field `id` whose value of `length` bytes lies at the end of the text.
    [[gnu::always_inline]] void put_field(std::uint16_t id, std::size_t length) {
        fields[field_count++] = GdtRecord::place(id, used, length);
        used += length;
    }
    [[gnu::always_inline]] static GdtField place(std::uint16_t id, std::size_t offset, std::size_t length) {
        return GdtRecord::place(id, offset, length);
    }
    // The UTF-8 forms of the bytes of a single-byte set, or none for UTF-8.
    const encoding::detail::Utf8Char* forms() const { return forms_; }
    // Whether the set reads a byte-order mark at a content's start.
    bool sniffs() const { return sniffs_; }

    // Reads the lines from `from` on byte by byte (the block layer leaves about a hundred bytes),
    // then the record type.
    std::expected<GdtRecord, GdtError> finish(const char* from);

    const char* const begin;
    const char* const end;
    // Where the next line starts.
    const char* line_start;

    GdtField* fields = nullptr;
    std::size_t field_count = 0;
    std::size_t field_cap = 0;
    char* text = nullptr;
    std::size_t used = 0;
    std::size_t text_cap = 0;

private:
    void grow(std::size_t more);
    void grow_fields(std::size_t more);

    GdtRecord record_;
    const encoding::GdtCharset charset_;
    const encoding::detail::Utf8Char* const forms_;
    const bool sniffs_;
    const ContentDecoders& decoders_;
    // Decoding may lengthen a content, and its final length is known only afterwards: where the
    // text has no room for the longest decoding, a content is decoded here first and then copied
    // at its real length, so that the text grows only when the values really need it.
    std::unique_ptr<char[]> scratch_;
    std::size_t scratch_size_ = 0;
};

// The block layers: read whole stretches of blocks while enough bytes are left for their steps;
// give where the byte-by-byte search of the rest starts.
namespace portable_blocks {
const char* read_blocks(RecordReader& r);
extern const ContentDecoders content_decoders;
}  // namespace portable_blocks
namespace wide_blocks {
const char* read_blocks(RecordReader& r);
extern const ContentDecoders content_decoders;
}  // namespace wide_blocks
namespace scalar_blocks {
const char* read_blocks(RecordReader& r);
extern const ContentDecoders content_decoders;
}  // namespace scalar_blocks

}  // namespace gdt::parser::detail
