/*
 * Checks the built-in defaults of the program and the rules by which environment variables may
 * replace them. One table of override values drives the tests for both the cloud address and the
 * client id, so the two follow the same rule. Variables are changed through a scope guard that
 * puts the old state back, which keeps tests in one process from affecting each other. The
 * override list for the bundle is tested with a made-up lookup function instead and does not touch
 * the process environment.
 */
#include "test_support/platform.hpp"
#include "proxy_core/defaults/defaults.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace defaults = proxy_core::defaults;

namespace {

// Sets or unsets one environment variable for the life of the object and restores it afterwards.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, because the pointer from getenv may
    // become invalid once the variable is set. The name is kept as a bare pointer and must outlive
    // the guard, as the string literals used here do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~ScopedEnv() {
        // The optional keeps "was not set" apart from "was set to an empty text", so the
        // destructor unsets a variable that did not exist before.
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // A copy would restore the variable a second time, possibly after a later change, so copying
    // is ruled out.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct OverrideCase {
    const char* value;  // nullptr: unset
    bool taken;
};

// An accepted override comes back byte for byte: the surrounding spaces, the capitals and the
// missing or trailing slash stay as they are, and the check covers the encoding rather than the
// form of a URL.
const OverrideCase kOverrideCases[] = {
    {nullptr, false},
    {"", false},
    {"\xff\xfe", false},                // not UTF-8
    {"https://a.example\xc3", false},  // truncated sequence
    {"https://staging.example/", true},
    {"  https://staging.example  ", true},
    {"HTTP://Staging.Example", true},
    {"https://bücher.example", true},
};

}  // namespace

TEST(Defaults, CloudBaseUrlTakesTheOverrideOnlyWhenSetNonEmptyAndUtf8) {
    for (const auto& c : kOverrideCases) {
        // The guard lives for one pass of the loop, so the variable is back in its old state
        // before the next case starts.
        ScopedEnv env("VELMOR_BASE_URL", c.value);
        const std::string expected = c.taken ? c.value : std::string(defaults::kBuiltInCloudBaseUrl);
        EXPECT_EQ(defaults::cloud_base_url(), expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(Defaults, OauthClientIdTakesTheOverrideOnlyWhenSetNonEmptyAndUtf8) {
    for (const auto& c : kOverrideCases) {
        ScopedEnv env("VELMOR_CLIENT_ID", c.value);
        const std::string expected = c.taken ? c.value : "373_bifzyfhrwomoq";
        EXPECT_EQ(defaults::oauth_client_id(), expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(Defaults, EveryCallReadsTheEnvironmentAnew) {
    // The guard comes first so that the plain setenv and unsetenv calls below are undone at the
    // end. A value cached by the first call would make the second comparison fail.
    ScopedEnv unset("VELMOR_BASE_URL", nullptr);
    EXPECT_EQ(defaults::cloud_base_url(), defaults::kBuiltInCloudBaseUrl);
    ::setenv("VELMOR_BASE_URL", "http://127.0.0.1:8080", 1);
    EXPECT_EQ(defaults::cloud_base_url(), "http://127.0.0.1:8080");
    ::unsetenv("VELMOR_BASE_URL");
    EXPECT_EQ(defaults::cloud_base_url(), defaults::kBuiltInCloudBaseUrl);
}

TEST(Defaults, BuiltInAddressesAreSchemeAndHostOnly) {
    for (std::string_view url : {defaults::kBuiltInCloudBaseUrl, defaults::kBuiltInUpdateEndpoint}) {
        ASSERT_TRUE(url.starts_with("https://")) << url;
        std::string_view host = url.substr(8);
        EXPECT_FALSE(host.empty()) << url;
        EXPECT_EQ(host.find('/'), std::string_view::npos) << url;
    }
    EXPECT_EQ(defaults::update_endpoint(), defaults::kBuiltInUpdateEndpoint);
}

TEST(Defaults, ReportEndpointIsNoneWhileItHoldsThePlaceholder) {
    EXPECT_EQ(defaults::error_report_dsn(), std::nullopt);
    // The placeholder disables the address wherever it stands in the text, so a partly filled-in
    // value counts as no endpoint at all.
    EXPECT_EQ(defaults::unless_placeholder("https://PLATZHALTER@r.example/1"), std::nullopt);
    EXPECT_EQ(defaults::unless_placeholder("xPLATZHALTERx"), std::nullopt);
    // Only the exact upper-case bytes count as the placeholder.
    EXPECT_EQ(defaults::unless_placeholder("https://platzhalter@r.example/1"), "https://platzhalter@r.example/1");
    EXPECT_EQ(defaults::unless_placeholder("https://0123456789abcdef0123456789abcdef@r.example/42"),
              "https://0123456789abcdef0123456789abcdef@r.example/42");
}

TEST(Defaults, EnvironmentNameIsProdWhateverTheEnvironmentHolds) {
    // Both variables are set to a different name to show that neither reaches the result.
    ScopedEnv a("VELMOR_ENVIRONMENT", "dev");
    ScopedEnv b("SENTRY_ENVIRONMENT", "dev");
    EXPECT_EQ(defaults::error_report_environment(), "prod");
}

TEST(Defaults, EnvironmentOverridesForTheBundleAreTheSetUtf8Ones) {
    // The lookup returns nullptr for an unset name, as getenv does. The lambda holds its own copy
    // of the map, so the returned pointers stay valid while the overrides are gathered.
    auto gather = [](std::map<std::string, std::string> env) {
        return defaults::gather_env_overrides([env](const char* name) -> const char* {
            auto it = env.find(name);
            return it == env.end() ? nullptr : it->second.c_str();
        });
    };
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(gather({}), Pairs{});
    EXPECT_EQ(gather({{"VELMOR_CLIENT_ID", "abc"}, {"OTHER", "x"}}), (Pairs{{"VELMOR_CLIENT_ID", "abc"}}));
    // The function sees the variables through single lookups by name, so the order of the pairs is
    // its own: the base URL comes before the client id. OTHER in the case above is left out
    // because it is not one of the known names.
    EXPECT_EQ(gather({{"VELMOR_CLIENT_ID", "abc"}, {"VELMOR_BASE_URL", "http://127.0.0.1:9/"}}),
              (Pairs{{"VELMOR_BASE_URL", "http://127.0.0.1:9/"}, {"VELMOR_CLIENT_ID", "abc"}}));
    // An override that is not UTF-8 is dropped by itself; the other variable is still reported.
    EXPECT_EQ(gather({{"VELMOR_BASE_URL", "http://\xff"}, {"VELMOR_CLIENT_ID", ""}}),
              (Pairs{{"VELMOR_CLIENT_ID", ""}}));
}
