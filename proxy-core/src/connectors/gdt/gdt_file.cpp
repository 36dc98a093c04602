/*
 * Decodes the base64 content of a GDT file record and judges the name that comes with it.
 * decode_gdt_file checks the encoding first, then the decoded length, then the name, and the first
 * failure ends it with a German text. The name helpers share one splitter that takes both slashes
 * as separators on every platform. Nothing here touches the disk.
 */
#include "proxy_core/connectors/gdt/gdt_file.hpp"

#include <cstddef>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace proxy_core::connectors::gdt {

namespace {

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool is_separator(char c) { return c == '/' || c == '\\'; }

// Calls `f` with every component between separators, empty ones included.
template <typename F>
void for_each_component(std::string_view name, F&& f) {
    std::size_t start = 0;
    // Runs one step past the end, so that the last component is handed over too: "a//b" gives "a",
    // "" and "b", and an empty name gives one empty component.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || is_separator(name[i])) {
            f(name.substr(start, i - start));
            start = i + 1;
        }
    }
}

}  // namespace

std::expected<std::string, std::string> decode_base64_strict(std::string_view text) {
    // The explanation comes from our own scan; libsodium then decodes and also refuses non-zero
    // trailing bits, which the scan does not look at.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so that a byte above 0x7F is reported as such and not as a negative number.
        const auto c = static_cast<unsigned char>(text[i]);
        if (!in_alphabet(c) && c != '=') {
            return std::unexpected(fmt::format("unzulässiges Byte 0x{:02X} an Position {}", c, i));
        }
    }
    if (text.size() % 4 != 0) {
        return std::unexpected(
            fmt::format("Länge {} ist kein Vielfaches von 4 (Füllzeichen fehlen oder sind überzählig)", text.size()));
    }
    if (const auto first_pad = text.find('='); first_pad != std::string_view::npos) {
        // At most two padding characters, and nothing but padding after the first: "QQ==" passes
        // (2 + 2 >= 4), "Q===" fails (1 + 2 < 4), and "QQ=A" fails on the trailing A.
        const bool pad_ok =
            first_pad + 2 >= text.size() && text.find_first_not_of('=', first_pad) == std::string_view::npos;
        if (!pad_ok)
            return std::unexpected(fmt::format("Füllzeichen '=' an unzulässiger Stelle (Position {})", first_pad));
    }
    // The extra byte keeps the buffer non-empty when the text is empty, which decodes to an empty
    // string.
    std::vector<unsigned char> bin(text.size() / 4 * 3 + 1);
    std::size_t bin_len = 0;
    // No end pointer: libsodium then refuses anything left over after the padding, too.
    if (sodium_base642bin(bin.data(), bin.size(), text.data(), text.size(), nullptr, &bin_len, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        // Example: "QQ==" decodes to "A", while "QR==" differs only in the unused bits and is
        // refused.
        return std::unexpected(
            std::string("nicht kanonisch kodiert (ungenutzte Bits des letzten Zeichens nicht null)"));
    }
    return std::string(reinterpret_cast<const char*>(bin.data()), bin_len);
}

bool is_safe_relative_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos) return false;
    if (!name.empty() && is_separator(name.front())) return false;
    // "C:x" has no leading separator, yet on Windows it would leave the base folder.
    if (name.size() >= 2 && name[1] == ':') {
        const char d = name[0];
        if ((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) return false;
    }
    bool safe = true;
    for_each_component(name, [&](std::string_view c) {
        // Only a whole component counts: "a/../b" is refused, "a..b" is not.
        if (c == "..") safe = false;
    });
    return safe;
}

// Returns a view into the name, so it must not outlive it; "a/b/." gives "b", and "./" gives an
// empty view.
std::string_view last_name_component(std::string_view name) {
    std::string_view last;
    for_each_component(name, [&](std::string_view c) {
        if (!c.empty() && c != ".") last = c;
    });
    return last;
}

// Keeps "..", so it does not replace is_safe_relative_name.
std::vector<std::string> name_components(std::string_view name) {
    std::vector<std::string> out;
    for_each_component(name, [&](std::string_view c) {
        if (!c.empty() && c != ".") out.emplace_back(c);
    });
    return out;
}

std::expected<DecodedGdtFile, std::string> decode_gdt_file(const records::GdtFile& file,
                                                           std::string_view default_name) {
    auto bytes = decode_base64_strict(file.content_base64);
    if (!bytes) return std::unexpected(fmt::format("content_base64 ist kein gültiges base64: {}", bytes.error()));
    if (bytes->size() != file.byte_size) {
        return std::unexpected(
            fmt::format("byte_size {} passt nicht zu den {} dekodierten Bytes", file.byte_size, bytes->size()));
    }
    // The default name skips the name check below, so the caller answers for it.
    if (!file.filename) return DecodedGdtFile{std::string(default_name), std::move(*bytes)};
    if (!is_safe_relative_name(*file.filename)) {
        return std::unexpected(fmt::format("Ungültiger Dateiname (Traversal-Schutz): {}", *file.filename));
    }
    return DecodedGdtFile{*file.filename, std::move(*bytes)};
}

}  // namespace proxy_core::connectors::gdt
