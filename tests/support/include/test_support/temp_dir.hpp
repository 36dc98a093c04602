// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes away. Tests sandbox all their files in one of these.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace test_support {

class TempDir {
public:
    explicit TempDir(std::string_view prefix = "velmor-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Reads a whole file as bytes; writes bytes to a file, creating parent directories.
std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& dir);

}  // namespace test_support
