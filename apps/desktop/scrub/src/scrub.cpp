#define PCRE2_CODE_UNIT_WIDTH 8
#include "velmor_daveziz_lib/scrub/scrub.hpp"

#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "proxy_core/util/utf8.hpp"

namespace velmor_daveziz_lib::scrub {

namespace {

struct Compiled {
    pcre2_code* code = nullptr;
    std::uint32_t uuid_group = 0;
    std::uint32_t email_group = 0;
    std::uint32_t path_group = 0;
};

[[noreturn]] void pattern_broken() {
    std::fputs("Redaktionsmuster ist gültig\n", stderr);
    std::abort();
}

std::uint32_t group_number(pcre2_code* code, const char* name) {
    const int n = pcre2_substring_number_from_name(code, reinterpret_cast<PCRE2_SPTR>(name));
    if (n <= 0) pattern_broken();
    return static_cast<std::uint32_t>(n);
}

const Compiled& compiled() {
    // A function-local static is initialised once, thread-safely, and then only read.
    static const Compiled c = [] {
        int error = 0;
        PCRE2_SIZE offset = 0;
        Compiled out;
        out.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kMuster.data()), kMuster.size(), PCRE2_UTF | PCRE2_UCP,
                                 &error, &offset, nullptr);
        if (!out.code) pattern_broken();
        // The JIT is only faster; where it is not available the interpreter gives the same matches.
        (void)pcre2_jit_compile(out.code, PCRE2_JIT_COMPLETE);
        out.uuid_group = group_number(out.code, "uuid");
        out.email_group = group_number(out.code, "email");
        out.path_group = group_number(out.code, "pfad");
        return out;
    }();
    return c;
}

struct MatchDataFree {
    void operator()(pcre2_match_data* md) const { pcre2_match_data_free(md); }
};

bool took_part(const PCRE2_SIZE* ovector, std::uint32_t group) { return ovector[2 * group] != PCRE2_UNSET; }

std::size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

}  // namespace

const pcre2_real_code_8& pattern() { return *compiled().code; }

std::string scrub_text(std::string_view input) {
    const Compiled& c = compiled();
    // Matching in UTF mode needs well-formed input; the replacement keeps a bad text readable.
    std::string owned;
    std::string_view text = input;
    if (!proxy_core::util::is_valid_utf8(input)) {
        owned = proxy_core::util::to_valid_utf8(input);
        text = owned;
    }

    std::unique_ptr<pcre2_match_data, MatchDataFree> md(pcre2_match_data_create_from_pattern(c.code, nullptr));
    if (!md) std::abort();
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());

    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const int rc = pcre2_match(c.code, subject, text.size(), pos, PCRE2_NO_UTF_CHECK, md.get(), nullptr);
        if (rc == PCRE2_ERROR_NOMATCH) break;
        if (rc < 0) {
            // Only a resource limit on a huge text gets here. What was not searched may hold personal
            // data, so it is left out rather than sent unscrubbed.
            return out;
        }
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.get());
        const std::size_t start = ov[0];
        const std::size_t end = ov[1];
        out.append(text, pos, start - pos);
        if (took_part(ov, c.uuid_group)) {
            out.append(text, start, end - start);
        } else if (took_part(ov, c.email_group)) {
            out.append(kEmailPlaceholder);
        } else if (took_part(ov, c.path_group)) {
            out.append(kPathPlaceholder);
        } else {
            out.append(kNumberPlaceholder);
        }
        if (end > start) {
            pos = end;
        } else {
            // No alternative matches the empty text; should one ever, step over one character.
            const std::size_t step = utf8_length(static_cast<unsigned char>(text[start]));
            out.append(text, start, step);
            pos = start + step;
        }
    }
    if (pos < text.size()) out.append(text, pos);
    return out;
}

std::string cut_code_points(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
        pos += utf8_length(static_cast<unsigned char>(text[pos]));
    }
    return std::string(text.substr(0, std::min(pos, text.size())));
}

report_event::Event scrub_event(report_event::Event event) {
    event.server_name.reset();
    event.user.reset();
    event.extra.clear();
    event.debug_meta = {};
    if (event.message) event.message = scrub_text(*event.message);
    for (auto& exception : event.exceptions) {
        if (exception.value) exception.value = scrub_text(*exception.value);
    }
    for (auto& [name, value] : event.tags) {
        value = cut_code_points(scrub_text(value), kTagValueLimit);
    }
    return event;
}

}  // namespace velmor_daveziz_lib::scrub
