// Opened::file on what only POSIX systems have: a named pipe is opened without waiting for a writer.
#include "proxy_core/fsutil/opened.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test_support/temp_dir.hpp"

namespace {

using proxy_core::fsutil::EntryType;
using proxy_core::fsutil::Opened;

TEST(Opened, ANamedPipeIsOpenedWithoutWaitingAndTellsItIsNoFile) {
    test_support::TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    auto opened = Opened::file(dir / "fifo");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->type(), EntryType::Other);
}

}  // namespace
