/*
 * Runs SQL text on a connection opened and closed within the call; a failure is reported to the
 * running googletest test, not returned.
 */
#include "test_support/sqlite_exec.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace test_support {

void raw_exec(const std::filesystem::path& path, const std::string& sql) {
    sqlite3* db = nullptr;
    const std::u8string name = path.u8string();  // SQLite takes UTF-8 names on every system
    ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* msg = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
    EXPECT_EQ(rc, SQLITE_OK) << (msg ? msg : "") << " in " << sql;
    // Freed even after success: sqlite3_free accepts the null left then.
    sqlite3_free(msg);
    sqlite3_close(db);
}

}  // namespace test_support
