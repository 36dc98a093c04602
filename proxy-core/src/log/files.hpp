// The logging facility's own file calls, with one implementation for each platform (linux/): it
// sits below the file-system layer and cannot use it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace proxy_core::log {

// The file opened for appending in binary mode, created if missing, and unbuffered: each line goes
// to the file in one write of its own, so that a write the disk refuses is known to be that line's.
// Null with `error` set to the system's text when it cannot be opened.
std::FILE* open_for_append(const std::filesystem::path& file, std::string& error);

// Whether the entry at `path` is a symbolic link (or, on Windows, a junction) itself. The standard
// library of mingw-w64 does not see Windows' links, so the question goes to the system.
bool is_link(const std::filesystem::path& path);

}  // namespace proxy_core::log
