// The import of a result whose attachment is what only POSIX systems have: a named pipe.
#include "connectors_gdt_import_test_util.hpp"

#include <sys/stat.h>

namespace {

using namespace import_test;

TEST_F(ImportTest, ANamedPipeIsNeitherWaitedOnNorCopied) {
    ASSERT_EQ(::mkfifo((import_dir / "pipe.pdf").c_str(), 0644), 0);
    const fs::path file = put_result("R.GDT", {{8000, "6310"}, {6305, "pipe.pdf"}});
    auto out = import(file, Answer::Stored, false);
    ASSERT_TRUE(out.result);
    EXPECT_TRUE(out.result->attachments.empty());
    ASSERT_EQ(out.result->notes.size(), 1u);
    EXPECT_TRUE(out.result->notes[0].starts_with("Spool-Fehler für Anhang pipe.pdf: ")) << out.result->notes[0];
}

}  // namespace
