// The logging facility's own file calls, with one implementation for each platform (linux/): it
// sits below the file-system layer and cannot use it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace proxy_core::log {

// The file opened for appending in binary mode, created if missing; null with `error` set to the
// system's text when it cannot be opened.
std::FILE* open_for_append(const std::filesystem::path& file, std::string& error);

}  // namespace proxy_core::log
