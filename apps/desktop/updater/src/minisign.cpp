/*
 * Reads minisign keys and signatures and checks a package against them with libsodium.
 * verify_package joins the steps: parse_public_key_setting and parse_signature turn text into
 * fixed-size arrays, and verify then checks the package signature and the signature over the
 * trusted comment. Parsing is strict about line count, prefixes and byte lengths, so verify can
 * rely on completely filled arrays. Failures carry an ErrorKind, which display turns into a
 * message text.
 */
#include "velmor_daveziz_lib/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <vector>

namespace velmor_daveziz_lib::updater::minisign {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void sodium_ready() {
    // sodium_init is safe to call repeatedly and from several threads; below 0 the library cannot
    // work at all, which no caller could handle.
    if (sodium_init() < 0) std::abort();
}

std::unexpected<MinisignError> fail(ErrorKind kind) { return std::unexpected(MinisignError{kind}); }

// Splits into lines at LF, dropping a CR before it; a last line without LF counts as well.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto lf = text.find('\n');
        auto line = text.substr(0, lf);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        // Without this break the last line would never end the loop: npos + 1 is 0, so
        // remove_prefix would remove nothing.
        if (lf == std::string_view::npos) break;
        text.remove_prefix(lf + 1);
    }
    return out;
}

// Copies exactly N bytes without a bounds check, so callers must have confirmed that bytes holds
// at least offset + N; the parsers below test the full length first.
template <std::size_t N>
void copy_into(std::array<unsigned char, N>& out, const std::string& bytes, std::size_t offset) {
    std::copy_n(reinterpret_cast<const unsigned char*>(bytes.data()) + offset, N, out.begin());
}

}  // namespace

std::string MinisignError::display() const {
    switch (kind) {
        case ErrorKind::InvalidPublicKey: return "Update-Schlüssel ist ungültig";
        case ErrorKind::InvalidSignature: return "Signaturdatei des Updates ist ungültig";
        case ErrorKind::UnknownAlgorithm: return "Signaturverfahren des Updates wird nicht unterstützt";
        case ErrorKind::KeyIdMismatch: return "Update ist mit einem fremden Schlüssel signiert";
        case ErrorKind::BadSignature: return "Signatur des Updates stimmt nicht";
        case ErrorKind::BadTrustedComment: return "Vertrauenswürdiger Kommentar der Update-Signatur stimmt nicht";
    }
    return "Signaturfehler";
}

std::optional<std::string> decode_base64(std::string_view text) {
    // libsodium 1.0.18 reads every byte from 0x80 on as a Base64 character, so the alphabet is
    // checked here first; libsodium then judges the padding and the trailing bits.
    const auto base64_char = [](unsigned char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
               c == '=';
    };
    if (!std::ranges::all_of(text, [&](char c) { return base64_char(static_cast<unsigned char>(c)); })) {
        return std::nullopt;
    }
    sodium_ready();
    // Three bytes for each four characters, plus three as room for an incomplete last group: 8
    // characters get 9 bytes, of which at most 6 are used. The resize further down cuts the text
    // to its real length.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

std::string encode_base64(std::span<const unsigned char> bytes) {
    sodium_ready();
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::expected<PublicKey, MinisignError> parse_public_key(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return fail(ErrorKind::InvalidPublicKey);
    const auto bytes = decode_base64(lines[1]);
    // The 42 bytes are the tag at 0, the key id at 2 to 9 and the Ed25519 key at 10 to 41, which
    // is where the offsets given to copy_into come from.
    if (!bytes || bytes->size() != 2 + 8 + 32 || bytes->substr(0, 2) != "Ed") return fail(ErrorKind::InvalidPublicKey);
    PublicKey key;
    copy_into(key.key_id, *bytes, 2);
    copy_into(key.key, *bytes, 10);
    return key;
}

// The setting is the whole key file encoded in Base64 once more, so the key itself is decoded
// twice: here as part of the file text and in parse_public_key as its second line.
std::expected<PublicKey, MinisignError> parse_public_key_setting(std::string_view base64) {
    const auto file = decode_base64(base64);
    if (!file) return fail(ErrorKind::InvalidPublicKey);
    return parse_public_key(*file);
}

std::expected<Signature, MinisignError> parse_signature(std::string_view file_text) {
    const auto lines = lines_of(file_text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return fail(ErrorKind::InvalidSignature);
    }
    const auto sig = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    // Lengths are tested before the tag, so an unknown tag is reported as UnknownAlgorithm only
    // when the sizes are right: 74 bytes here and 64 for the global signature.
    if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) return fail(ErrorKind::InvalidSignature);
    Signature out;
    const auto tag = sig->substr(0, 2);
    // "Ed" signs the package bytes themselves, "ED" their BLAKE2b hash. The two tags differ only
    // in case, so the comparison must stay case-sensitive.
    if (tag == "Ed") {
        out.algorithm = Algorithm::Ed;
    } else if (tag == "ED") {
        out.algorithm = Algorithm::EdPrehashed;
    } else {
        return fail(ErrorKind::UnknownAlgorithm);
    }
    copy_into(out.key_id, *sig, 2);
    copy_into(out.signature, *sig, 10);
    out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_into(out.global_signature, *global, 0);
    return out;
}

std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          std::span<const unsigned char> package) {
    sodium_ready();
    // Compared first so that a package signed with another key is reported as such and not as a
    // wrong signature; the id proves nothing by itself.
    if (signature.key_id != key.key_id) return fail(ErrorKind::KeyIdMismatch);
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    std::span<const unsigned char> message = package;
    if (signature.algorithm == Algorithm::EdPrehashed) {
        crypto_generichash(hash.data(), hash.size(), package.data(), package.size(), nullptr, 0);
        message = hash;
    }
    if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
        return fail(ErrorKind::BadSignature);
    }
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix. This ties the comment to this one signature, so it can be neither changed nor
    // taken over from another signature file.
    std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
        0) {
        return fail(ErrorKind::BadTrustedComment);
    }
    return {};
}

std::expected<void, MinisignError> verify_package(std::string_view key_setting, std::string_view signature_file,
                                                  std::string_view package) {
    const auto key = parse_public_key_setting(key_setting);
    if (!key) return std::unexpected(key.error());
    const auto signature = parse_signature(signature_file);
    if (!signature) return std::unexpected(signature.error());
    return verify(*key, *signature, std::span(reinterpret_cast<const unsigned char*>(package.data()), package.size()));
}

}  // namespace velmor_daveziz_lib::updater::minisign
