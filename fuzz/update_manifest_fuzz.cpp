// The update server's manifest from any bytes, and what the updater reads out of it: the offered
// version, the Base64 of the signature file and that file itself. The input is also read as a
// signature file directly, so that the fuzzer reaches its lines without first finding Base64.
// Held to the contracts: Base64 is the standard form with padding only, so what decodes encodes
// back to the same text; versions are ordered consistently; the signature check runs on whatever
// a signature file holds. A breach ends the run.
#include <algorithm>
#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmor_daveziz_lib/updater/check.hpp"
#include "velmor_daveziz_lib/updater/minisign.hpp"
#include "velmor_daveziz_lib/updater/version.hpp"

namespace {

namespace updater = velmor_daveziz_lib::updater;
namespace minisign = velmor_daveziz_lib::updater::minisign;

// A running version with a pre-release and build metadata, so that every rank of the order counts.
constexpr std::string_view kRunning = "1.4.0-rc.2+linux.7";

[[noreturn]] void breach(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

void check_version(std::string_view text) {
    const auto version = updater::parse_version(text);
    if (!version) {
        if (updater::is_newer(text, kRunning)) breach("a version that does not parse is newer");
        return;
    }
    if (updater::compare(*version, *version) != std::strong_ordering::equal) breach("a version unequal to itself");
    const auto running = updater::parse_version(kRunning);
    const auto order = updater::compare(*version, *running);
    const auto back = updater::compare(*running, *version);
    if (std::is_lt(order) != std::is_gt(back) || std::is_eq(order) != std::is_eq(back))
        breach("the version order is not antisymmetric");
    if (updater::is_newer(text, kRunning) != (order > 0)) breach("is_newer disagrees with the order");
}

void check_signature_file(std::string_view file) {
    const auto signature = minisign::parse_signature(file);
    if (!signature) return;
    // A key of the signature's own id, so that the check goes on to the signatures themselves.
    minisign::PublicKey key;
    key.key_id = signature->key_id;
    key.key.fill(0x5A);
    static constexpr std::array<unsigned char, 3> kPackage = {'p', 'k', 'g'};
    if (minisign::verify(key, *signature, kPackage)) breach("a signature verifies against an unrelated key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // In a buffer of its own exact size, so that a read beyond the text shows.
    const std::vector<char> bytes(data, data + size);
    const std::string_view body(bytes.data(), bytes.size());
    check_signature_file(body);

    const auto offer = updater::parse_manifest(body);
    if (!offer) return 0;
    check_version(offer->version);
    const auto signature_file = minisign::decode_base64(offer->signature);
    if (!signature_file) return 0;
    const auto* const decoded = reinterpret_cast<const unsigned char*>(signature_file->data());
    if (minisign::encode_base64(std::span(decoded, signature_file->size())) != offer->signature)
        breach("Base64 that decodes but does not encode back");
    check_signature_file(*signature_file);
    return 0;
}
