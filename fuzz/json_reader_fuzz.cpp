// JSON texts from any bytes, held to what the reader promises: the quick pass vouches only for a
// text that nlohmann's lexer accepts too, so the reader's verdict (and its error) is the lexer's;
// the quick pass counts a top-level array's elements as the reader does; and an accepted text reads
// whole, as any value equal to nlohmann's own parse, and can be skipped whole. A difference ends the
// run.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy_core/json/reader.hpp"

namespace {

namespace json = proxy_core::json;

[[noreturn]] void differs(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// The elements of a top-level array as the reader counts them.
std::optional<std::uint64_t> read_length(std::string_view text) {
    auto reader = json::Reader::from_text(text);
    if (!reader) return std::nullopt;
    std::uint64_t n = 0;
    const auto counted = reader->array("Liste", [&n](json::Reader& element) {
        ++n;
        return element.skip();
    });
    if (!counted) return std::nullopt;
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In a buffer of its own exact size, so that a read beyond the text shows.
    const std::vector<char> bytes(data, data + size);
    const std::string_view text(bytes.data(), bytes.size());

    const bool vouched = json::detail::quick_check(text);
    const std::optional<json::JsonError> lexed = json::detail::lexer_check(text);
    if (vouched && lexed) differs("the quick pass vouches for a text the lexer refuses");

    auto reader = json::Reader::from_text(text);
    if (reader.has_value() == lexed.has_value()) differs("the reader and the lexer judge the text apart");
    if (!reader) {
        if (reader.error().text() != lexed->text()) differs("the reader words the lexer's error otherwise");
        if (json::array_length(text)) differs("an array length of a refused text");
        return 0;
    }
    if (json::array_length(text) != read_length(text)) differs("the quick pass counts the array otherwise");

    nlohmann::json value;
    if (!reader->read_any(value) || !reader->finished()) differs("an accepted text does not read whole");
    const nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) differs("nlohmann refuses an accepted text");
    if (value != parsed) differs("the value read differs from nlohmann's parse");
    auto skipping = json::Reader::in_place(text);
    if (!skipping || !skipping->skip() || !skipping->finished()) differs("an accepted text does not skip whole");
    return 0;
}
