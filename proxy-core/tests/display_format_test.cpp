/*
 * Checks that error types with a display text can be passed straight to fmt and come out as that
 * text. One template makes the same three checks for each error; the concept behind the formatter
 * is checked at compile time.
 */
#include "proxy_core/util/display_format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "proxy_core/config_store/config_store.hpp"
#include "proxy_core/config_store/reset_error.hpp"
#include "proxy_core/fsutil/error.hpp"
#include "proxy_core/platform/credential_store.hpp"
#include "proxy_core/queue/error.hpp"
#include "proxy_core/upload/error.hpp"

namespace {

// Width and precision must act on the text as they do for a string. The precision check cuts by
// bytes with substr, so it suits texts whose first three characters are ASCII.
template <class E>
void expect_formats_as_display(const E& e) {
    EXPECT_EQ(fmt::format("{}", e), e.display());
    const std::string padded = fmt::format("{:>120}", e);
    EXPECT_TRUE(padded.ends_with(e.display()));
    EXPECT_EQ(fmt::format("{:.3}", e), e.display().substr(0, 3));
}

}  // namespace

// Every error type with a display text is formatted by the one formatter, as that text, with a
// string's format specifications.
TEST(DisplayFormat, ErrorsAreFormattedAsTheirDisplayText) {
    namespace cs = proxy_core::config_store;
    expect_formats_as_display(proxy_core::queue::QueueError::corrupt("Wert"));
    expect_formats_as_display(cs::ConfigStoreError::format("Datei zu kurz"));
    expect_formats_as_display(cs::ResetError::token("gesperrt"));
    expect_formats_as_display(proxy_core::fsutil::FsutilError::from_errno(ENOENT));
    static_assert(proxy_core::util::HasDisplayText<proxy_core::platform::CredentialError>);
    static_assert(proxy_core::util::HasDisplayText<proxy_core::upload::ProxyError>);
    // A plain string must stay outside the concept, as fmt already formats it.
    static_assert(!proxy_core::util::HasDisplayText<std::string>);
}
