// Verification of update packages signed in the minisign format (Ed25519).
//
// Formats:
//   * Public-key file: two lines, each ended by a line feed: "untrusted comment: ..." and the
//     Base64 of the algorithm tag "Ed", the 8-byte key id and the 32-byte Ed25519 public key. The
//     update key setting is the Base64 of this whole file (152 characters).
//   * Signature file: four lines: "untrusted comment: ...", the Base64 of the algorithm tag, the
//     8-byte key id and the 64-byte signature; "trusted comment: " and its text; the Base64 of the
//     64-byte global signature. Tag "Ed" signs the package itself, tag "ED" its BLAKE2b-512 hash.
//     The global signature covers the 64 signature bytes followed by the trusted comment's text, so
//     the trusted comment cannot be swapped.
//
// Contract:
//   * verify succeeds only when the signature's key id equals the key's, the signature over the
//     package (or its hash) holds, and the global signature holds. Each failure is its own kind.
//   * A line ending may be LF or CR LF; the last line may lack its ending. Untrusted comments are
//     never interpreted.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor_daveziz_lib::updater::minisign {

enum class ErrorKind {
    InvalidPublicKey,     // "Update-Schlüssel ist ungültig"
    InvalidSignature,     // "Signaturdatei des Updates ist ungültig"
    UnknownAlgorithm,     // "Signaturverfahren des Updates wird nicht unterstützt"
    KeyIdMismatch,        // "Update ist mit einem fremden Schlüssel signiert"
    BadSignature,         // "Signatur des Updates stimmt nicht"
    BadTrustedComment,    // "Vertrauenswürdiger Kommentar der Update-Signatur stimmt nicht"
};

struct MinisignError {
    ErrorKind kind;
    std::string display() const;
    friend bool operator==(const MinisignError&, const MinisignError&) = default;
};

using KeyId = std::array<unsigned char, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<unsigned char, 32> key{};
};

enum class Algorithm { Ed, EdPrehashed };

struct Signature {
    Algorithm algorithm = Algorithm::Ed;
    KeyId key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

// The public-key file's text.
std::expected<PublicKey, MinisignError> parse_public_key(std::string_view file_text);
// The update key setting: the Base64 of the public-key file.
std::expected<PublicKey, MinisignError> parse_public_key_setting(std::string_view base64);
std::expected<Signature, MinisignError> parse_signature(std::string_view file_text);

std::expected<void, MinisignError> verify(const PublicKey& key, const Signature& signature,
                                          std::span<const unsigned char> package);
// The whole check as the updater makes it: key setting, signature file text, package bytes.
std::expected<void, MinisignError> verify_package(std::string_view key_setting, std::string_view signature_file,
                                                  std::string_view package);

// Standard Base64 with padding, as the formats above use it; none for anything else.
std::optional<std::string> decode_base64(std::string_view text);
std::string encode_base64(std::span<const unsigned char> bytes);

}  // namespace velmor_daveziz_lib::updater::minisign
