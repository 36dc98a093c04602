/*
 * Runs path_basename over a table of paths with an optional extension, expecting either a name or
 * the exact error text.
 */
#include <gtest/gtest.h>

#include "velmor_daveziz_lib/shell/shell.hpp"

namespace velmor_daveziz_lib::shell {
namespace {

TEST(PathBasename, LastComponentWithoutTheGivenExtension) {
    struct Case {
        const char* path;
        std::optional<std::string_view> ext;
        std::optional<std::string> name;  // none: no basename
    };
    // The extension goes only when the name ends in it: ".gdt" leaves "bundle.zip" whole, while
    // ".zip" cut from ".zip" leaves an empty name, still a success. Trailing slashes are ignored.
    const Case cases[] = {
        {"/home/praxis/bundle.zip", std::nullopt, "bundle.zip"},
        {"/home/praxis/bundle.zip", ".zip", "bundle"},
        {"/home/praxis/bundle.zip", ".gdt", "bundle.zip"},
        {"bundle.zip", std::nullopt, "bundle.zip"},
        {"/home/praxis/", std::nullopt, "praxis"},
        {"/home/praxis//", std::nullopt, "praxis"},
        {"/home/ärzte", std::nullopt, "ärzte"},
        {".zip", ".zip", ""},
        {"/", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {"/home/..", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto name = path_basename(c.path, c.ext);
        if (c.name) {
            // Compares the result unopened: one holding an error is simply unequal to the name.
            EXPECT_EQ(name, *c.name) << c.path;
        } else {
            EXPECT_EQ(name, std::unexpected(std::string("Could not get the basename"))) << c.path;
        }
    }
}

}  // namespace
}  // namespace velmor_daveziz_lib::shell
