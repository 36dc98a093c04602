// Ready-made GDT files that the cloud sends inside a job: decoding the content and checking the
// name before anything is written.
//
// decode_gdt_file(file, default_name) checks, in this order:
//   1. content_base64 is strict standard Base64 (RFC 4648 alphabet with "+" and "/", the length a
//      multiple of 4, "=" only as the one or two final pad characters the data needs, the unused
//      bits of the last character zero). Whitespace, line breaks, the URL-safe alphabet and missing
//      or extra padding are refused: "content_base64 ist kein gültiges base64: {}" with the reason.
//   2. The decoded length equals byte_size: "byte_size {} passt nicht zu den {} dekodierten Bytes".
//   3. filename, when present, passes is_safe_relative_name: else "Ungültiger Dateiname
//      (Traversal-Schutz): {}" with the name in its quoted form (util::quoted), so that quotes and
//      control characters from the cloud cannot forge a log line. Without a filename the default
//      name is used.
// The name is given back unchanged and the bytes exactly as decoded (never re-encoded); charset and
// satzart are not looked at.
//
// Names come from the cloud and from Windows device software, so the name rules are Windows' as
// well as this system's: "/" and "\\" both separate components.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "proxy_core/records/job.hpp"

namespace proxy_core::connectors::gdt {

struct DecodedGdtFile {
    std::string name;   // the file's own name, or the default
    std::string bytes;  // the decoded content
    friend bool operator==(const DecodedGdtFile&, const DecodedGdtFile&) = default;
};

std::expected<DecodedGdtFile, std::string> decode_gdt_file(const records::GdtFile& file, std::string_view default_name);

// Strict Base64 as above; the error is the reason only (German), without the prefix.
std::expected<std::string, std::string> decode_base64_strict(std::string_view text);

// A name that stays inside the folder it is joined to: no NUL byte, no leading separator (a root
// or a "\\\\server\\share" prefix), no drive prefix ("C:", "c:foo"), no ".." component. Plain names
// and "." components are fine ("./a.gdt", "sub/a.gdt", "sub\\a.gdt"); the empty name has no
// component and passes.
bool is_safe_relative_name(std::string_view name);

// The last component that is a plain name ("." and empty components skipped), or none:
// "sub\\A.GDT" -> "A.GDT", "a/." -> "a", "." -> "".
std::string_view last_name_component(std::string_view name);

// The components that are plain names, in order ("." and empty components skipped): where a file
// of this name lies beneath the folder it is joined to. "sub\\A.GDT" -> {"sub", "A.GDT"}.
std::vector<std::string> name_components(std::string_view name);

}  // namespace proxy_core::connectors::gdt
