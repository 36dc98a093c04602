// Uploads of files whose names only POSIX systems allow: quotes and line breaks.
#include "upload_test_util.hpp"

namespace {

using namespace upload_test;

TEST_F(UploadTest, DeviceFileNamesCannotBreakOutOfThePartHeader) {
    const auto odd = file("x\"y\r\nContent-Type: text-html\r\n.pdf", "inhalt");
    account.cloud.script("POST", resource_path("results"), {kAccepted});
    ASSERT_TRUE(upload(row({odd})));
    const auto parts = account.cloud.requests_to("POST", resource_path("results")).at(0).parts();
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].name, "file_0");
    EXPECT_EQ(parts[1].filename, "x%22y%0D%0AContent-Type: text-html%0D%0A.pdf");
    EXPECT_EQ(parts[1].headers.size(), 1u);
    EXPECT_EQ(parts[1].data, "inhalt");
}

}  // namespace
