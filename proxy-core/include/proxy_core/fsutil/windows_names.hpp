// Names that Windows does not keep as a file's name, asked on every platform: a request name or a
// setting that names a file must mean the same file wherever the program runs, and a name that is
// merely odd on Linux writes to a device or to another file on Windows.
//
// Reserved device names (CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM0–COM9, LPT0–LPT9 and the forms
// with superscript digits ¹ ² ³), in any letter case and with any extension ("nul.gdt", "Aux .txt"),
// open the device instead of a file in every folder. A name ending in a dot or a space is stored
// without them, so "A.GDT." writes "A.GDT". The characters < > : " / \ | ? * and the control
// characters (U+0001 to U+001F, and U+007F) are no part of a Windows name: the system refuses the
// name ("invalid argument"), or a colon names a hidden stream of another file.
#pragma once

#include <optional>
#include <string_view>

namespace proxy_core::fsutil {

enum class WindowsNameRefusal {
    None,
    ReservedDevice,
    TrailingDotOrSpace,
    ForbiddenCharacter,  // one of < > : " / \ | ? *
    ControlCharacter,
};

// What is wrong with one name component (no separators) on Windows; "." and ".." are None here,
// the callers refuse them by their own rules.
WindowsNameRefusal windows_name_refusal(std::string_view component);

// The first character of `component` that no Windows name may hold (see above); none when all may.
std::optional<char> windows_forbidden_character(std::string_view component);

}  // namespace proxy_core::fsutil
