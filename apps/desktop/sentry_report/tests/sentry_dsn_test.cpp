#include "velmor_daveziz_lib/sentry_report/dsn.hpp"

#include <gtest/gtest.h>

namespace sr = velmor_daveziz_lib::sentry_report;

TEST(SentryDsn, ParsesTheAddressForm) {
    const auto dsn = sr::parse_dsn("https://0123456789abcdef0123456789abcdef@errors.velmor.de/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->scheme, "https");
    EXPECT_EQ(dsn->public_key, "0123456789abcdef0123456789abcdef");
    EXPECT_FALSE(dsn->secret_key);
    EXPECT_EQ(dsn->host, "errors.velmor.de");
    EXPECT_FALSE(dsn->port);
    EXPECT_EQ(dsn->project_id, "42");
    EXPECT_EQ(dsn->envelope_url(), "https://errors.velmor.de/api/42/envelope/");
    EXPECT_EQ(dsn->auth_header("velmor-daveziz.native/1.0.0"),
              "Sentry sentry_version=7, sentry_client=velmor-daveziz.native/1.0.0, "
              "sentry_key=0123456789abcdef0123456789abcdef");
}

TEST(SentryDsn, PortPrefixAndSecret) {
    const auto dsn = sr::parse_dsn("http://key:secret@127.0.0.1:9000/sentry/7/");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->secret_key, "secret");
    EXPECT_EQ(dsn->port, 9000);
    EXPECT_EQ(dsn->path_prefix, "/sentry");
    EXPECT_EQ(dsn->envelope_url(), "http://127.0.0.1:9000/sentry/api/7/envelope/");
    EXPECT_TRUE(dsn->auth_header("c/1").ends_with(", sentry_key=key, sentry_secret=secret"));
}

TEST(SentryDsn, RefusesWhatIsNoDsn) {
    struct Case {
        const char* text;
        sr::DsnError::Kind kind;
    };
    const Case cases[] = {
        {"", sr::DsnError::Form},
        {"errors.velmor.de/42", sr::DsnError::Form},
        {"https://key@errors.velmor.de/42?x=1", sr::DsnError::Form},
        {"ftp://key@errors.velmor.de/42", sr::DsnError::Scheme},
        {"https://errors.velmor.de/42", sr::DsnError::Key},
        {"https://@errors.velmor.de/42", sr::DsnError::Key},
        {"https://key:@errors.velmor.de/42", sr::DsnError::Key},
        {"https://key@/42", sr::DsnError::Host},
        {"https://key@errors.velmor.de:0/42", sr::DsnError::Port},
        {"https://key@errors.velmor.de:70000/42", sr::DsnError::Port},
        {"https://key@errors.velmor.de:x/42", sr::DsnError::Port},
        {"https://key@errors.velmor.de", sr::DsnError::Project},
        {"https://key@errors.velmor.de/", sr::DsnError::Project},
        {"https://PLATZHALTER@errors.velmor.de/PLATZHALTER", sr::DsnError::Project},
    };
    for (const auto& c : cases) {
        const auto dsn = sr::parse_dsn(c.text);
        ASSERT_FALSE(dsn) << c.text;
        EXPECT_EQ(dsn.error(), c.kind) << c.text;
        EXPECT_FALSE(dsn.error().display().empty());
    }
}
