/*
 * Runs minisign keys, signatures and package bytes through parsing and verification, and checks
 * which are accepted and which error kind the others give. A key arrives either as the text of a
 * key file or as a setting, the Base64 of that text; a signature arrives as the text of its file.
 * verify_package takes all three inputs at once, while parse_public_key, parse_signature and
 * verify are the same path in single steps. The material comes from files on disk and from keys
 * generated in the test, so both foreign and own signatures are covered.
 */
#include <gtest/gtest.h>

#include <string>

#include "test_support/temp_dir.hpp"
#include "update_fixture.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"
#include "velmor_daveziz_lib/updater/updater.hpp"

namespace {

namespace ms = velmor_daveziz_lib::updater::minisign;
using ms::ErrorKind;
using update_test::TestKey;

// The directory comes from a macro the build has to define as a string. Converting it to a path
// first makes the slash join the two names.
std::string fixture(std::string_view name) {
    return test_support::read_file(std::filesystem::path(VELMOR_MINISIGN_FIXTURES) / name);
}

// Made once with Debian's minisign 0.11 (default pre-hashed form and the legacy form with -l); its
// secret key was destroyed. An implementation independent of this one agrees with ours here.
TEST(UpdaterMinisign, VerifiesSignaturesMadeByDebianMinisign) {
    const auto key = ms::parse_public_key(fixture("minisign.pub"));
    ASSERT_TRUE(key);
    const std::string package = fixture("package.bin");
    for (const char* sig_file : {"package.bin.minisig", "package.bin.legacy.minisig"}) {
        const auto sig = ms::parse_signature(fixture(sig_file));
        ASSERT_TRUE(sig) << sig_file;
        EXPECT_TRUE(ms::verify(*key, *sig, update_test::bytes_of(package))) << sig_file;
        // One appended byte has to break both forms. The temporary string lives until the end of
        // the whole expression, so its bytes remain readable during verify.
        EXPECT_EQ(ms::verify(*key, *sig, update_test::bytes_of(package + "x")).error().kind, ErrorKind::BadSignature)
            << sig_file;
    }
    // The form is read from the signature itself; the caller does not choose it.
    EXPECT_EQ(ms::parse_signature(fixture("package.bin.minisig"))->algorithm, ms::Algorithm::EdPrehashed);
    EXPECT_EQ(ms::parse_signature(fixture("package.bin.legacy.minisig"))->algorithm, ms::Algorithm::Ed);

    // The setting form is the Base64 of the whole key file.
    const std::string setting = ms::encode_base64(update_test::bytes_of(fixture("minisign.pub")));
    // Only the key is wrapped in Base64 here; the signature goes in as plain file text.
    EXPECT_TRUE(ms::verify_package(setting, fixture("package.bin.minisig"), package));
}

TEST(UpdaterMinisign, BothFormsOfOurOwnKeysVerify) {
    const TestKey key;
    for (const bool prehashed : {true, false}) {
        EXPECT_TRUE(ms::verify_package(key.setting(), key.sign("paket", prehashed), "paket")) << prehashed;
        // One letter changes its case and the length stays the same, so the content has to be what
        // gives it away.
        EXPECT_EQ(ms::verify_package(key.setting(), key.sign("paket", prehashed), "pakeT").error().kind,
                  ErrorKind::BadSignature);
    }
}

TEST(UpdaterMinisign, RefusesEachWayASignatureCanBeWrong) {
    const TestKey key;
    const TestKey stranger;
    const std::string good = key.sign("paket");
    std::string swapped_comment = good;
    // The line stays well formed and the package signature stays valid. What no longer fits is the
    // second signature, which covers the trusted comment.
    swapped_comment.replace(swapped_comment.find("timestamp"), 9, "timestampX");
    std::string other_tag = good;
    {
        // Re-encode the signature line with an unknown algorithm tag.
        const auto start = other_tag.find('\n') + 1;
        // start is the first character after the first line break and end is the next break, so
        // the range is exactly the Base64 line with the package signature.
        const auto end = other_tag.find('\n', start);
        auto raw = *ms::decode_base64(other_tag.substr(start, end - start));
        // The decoded line begins with a two-letter algorithm tag. Changing its second byte leaves
        // key id and signature bytes as they were.
        raw[1] = 'X';
        other_tag.replace(start, end - start, ms::encode_base64(update_test::bytes_of(raw)));
    }

    struct Case {
        const char* name;
        std::string key;
        std::string signature;
        ErrorKind expected;
    };
    // Every signature made here is over "paket", the text verified below, so a row fails by its
    // own defect and not by a wrong package. rfind("trusted") passes over the "untrusted" of the
    // first line and cuts the file off where the trusted comment begins.
    const Case cases[] = {
        {"foreign key id", key.setting(), stranger.sign("paket"), ErrorKind::KeyIdMismatch},
        {"same key, other id", key.setting(), key.with_other_id().sign("paket"), ErrorKind::KeyIdMismatch},
        {"trusted comment swapped", key.setting(), swapped_comment, ErrorKind::BadTrustedComment},
        {"unknown algorithm", key.setting(), other_tag, ErrorKind::UnknownAlgorithm},
        {"not a signature file", key.setting(), "hallo\n", ErrorKind::InvalidSignature},
        {"three lines", key.setting(), good.substr(0, good.rfind("trusted")), ErrorKind::InvalidSignature},
        {"broken base64", key.setting(), "untrusted comment: x\n@@@@\ntrusted comment: y\nAAAA\n",
         ErrorKind::InvalidSignature},
        {"key not base64", "@@@", good, ErrorKind::InvalidPublicKey},
        {"key file of one line", ms::encode_base64(update_test::bytes_of("untrusted comment: x\n")), good,
         ErrorKind::InvalidPublicKey},
    };
    for (const auto& c : cases) {
        const auto result = ms::verify_package(c.key, c.signature, "paket");
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, c.expected) << c.name;
        EXPECT_FALSE(result.error().display().empty());
    }
}

TEST(UpdaterMinisign, AcceptsCrLfLineEndsAndAMissingLastOne) {
    const TestKey key;
    std::string signature = key.sign("paket");
    std::string crlf;
    for (char c : signature) {
        // Puts a carriage return before each line break, as an editor or a transfer on Windows may
        // do.
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    EXPECT_TRUE(ms::verify_package(key.setting(), crlf, "paket"));
    // Drops the final line break; crlf was built earlier and is unaffected.
    signature.pop_back();
    EXPECT_TRUE(ms::verify_package(key.setting(), signature, "paket"));
}

TEST(UpdaterMinisign, BuiltInKeyIsAValidKeySetting) {
    // Pins the length, so that a shortened or doubled paste is noticed. 152 is a multiple of 4, as
    // padded Base64 must be.
    EXPECT_EQ(velmor_daveziz_lib::updater::kBuiltInUpdateKey.size(), 152u);
    EXPECT_TRUE(ms::parse_public_key_setting(velmor_daveziz_lib::updater::kBuiltInUpdateKey));
}

}  // namespace

// libsodium alone reads bytes from 0x80 on as Base64 characters; a key setting or signature line
// holding them is not Base64 and must not decode.
TEST(UpdaterMinisign, Base64IsTheStandardAlphabetAndNothingElse) {
    EXPECT_EQ(ms::decode_base64("QUJD"), "ABC");
    EXPECT_EQ(ms::decode_base64("QUI="), "AB");
    // Covers missing padding, bytes outside ASCII, a space, and padding followed by more data. A
    // hex escape ends at the first character that is no hex digit, so J and = remain characters of
    // their own.
    for (const std::string_view bad : {"QUJ", "Q\xEF\xBB\xBFJD", "QU\x80=", "QUJD\xFF", "QU JD", "QUI=QUJD"}) {
        EXPECT_FALSE(ms::decode_base64(bad)) << bad;
    }
    const TestKey key;
    std::string setting = key.setting();
    // Inserted after four characters, between two complete Base64 groups, so the groups around it
    // would still decode if the extra bytes were ignored.
    setting.insert(4, "\xEF\xBB\xBF");
    EXPECT_EQ(ms::verify_package(setting, key.sign("paket"), "paket").error().kind, ErrorKind::InvalidPublicKey);
}
