// Runs SQL on a database file through a connection of its own, outside the code under test: how
// tests build fixture databases and plant stored values the program would never write.
#pragma once

#include <filesystem>
#include <string>

namespace test_support {

// Executes `sql` (one or more statements); a failure is a test failure naming the statement.
void raw_exec(const std::filesystem::path& path, const std::string& sql);

}  // namespace test_support
