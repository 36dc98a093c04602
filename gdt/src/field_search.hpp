// Searches of a record's field list by identifier, for the lookups and test_results. A list holds
// a field for every line of a file, and a lookup for a field that is not there reads all of it:
// the identifiers are compared eight fields (64 bytes) at a time where SSE2 is there.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "gdt/parser.hpp"

namespace gdt::parser::detail {

// Bit 2k (of 16) for each of the two fields in the 16 bytes at `p` whose identifier is `id`: a
// field is eight bytes with its identifier in the first two.
#if defined(__SSE2__)
inline unsigned id_bits(const GdtField* p, __m128i id) {
    static_assert(sizeof(GdtField) == 8);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi16(v, id))) & 0x0101u;
}
#endif

// The index of the first field `id` at or after `from`, or `fields.size()`.
inline std::size_t find_field(std::span<const GdtField> fields, std::size_t from, std::uint16_t id) {
    std::size_t i = from;
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi16(static_cast<short>(id));
    for (; i + 8 <= fields.size(); i += 8) {
        const GdtField* p = fields.data() + i;
        const unsigned bits =
            id_bits(p, want) | id_bits(p + 2, want) << 2 | id_bits(p + 4, want) << 4 | id_bits(p + 6, want) << 6;
        // Bit 2j + 8k stands for field 2j + k (k is 0 or 1); spread to bit 2j + k, the lowest set bit
        // is the first such field.
        if (bits != 0) {
            const unsigned spread = (bits & 0xFFu) | ((bits >> 8) & 0xFFu) << 1;
            return i + static_cast<std::size_t>(__builtin_ctz(spread));
        }
    }
#endif
    for (; i < fields.size(); ++i) {
        if (fields[i].id == id) return i;
    }
    return fields.size();
}

// The number of fields `id`.
inline std::size_t count_fields(std::span<const GdtField> fields, std::uint16_t id) {
    std::size_t count = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // Two fields at a time, counted in the 16-bit lanes of their identifiers (lanes 0 and 4), which
    // are summed before they could overflow.
    const __m128i want = _mm_set1_epi16(static_cast<short>(id));
    const __m128i id_lanes = _mm_set_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    while (i + 2 <= fields.size()) {
        __m128i lanes = _mm_setzero_si128();
        const std::size_t stop = i + std::min<std::size_t>((fields.size() - i) & ~std::size_t{1}, 2 * 65535);
        for (; i < stop; i += 2) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fields.data() + i));
            lanes = _mm_sub_epi16(lanes, _mm_and_si128(_mm_cmpeq_epi16(v, want), id_lanes));
        }
        count += static_cast<std::size_t>(_mm_extract_epi16(lanes, 0)) +
                 static_cast<std::size_t>(_mm_extract_epi16(lanes, 4));
    }
#endif
    for (; i < fields.size(); ++i) count += fields[i].id == id ? 1 : 0;
    return count;
}

}  // namespace gdt::parser::detail
