// Signs an update package as the maker's release step does, with a key made for this one run:
//
//   velmor_e2e_sign PACKAGE OUT_DIR
//
// writes OUT_DIR/update_key (the update key setting: the Base64 of the minisign public-key file)
// and OUT_DIR/package.minisig (the signature file, algorithm "Ed" over the package itself, with a
// trusted comment covered by the global signature).
#include <sodium.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

namespace {

// sodium_base64_encoded_len counts the terminating NUL that sodium_bin2base64 writes, so the
// string starts one longer than the text and is cut back: 42 bytes need 57 characters here and
// leave 56.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string base64(const std::string& text) {
    return base64(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

// Binary mode keeps the line ends a bare LF on Windows too. If the file cannot be opened, the
// insertion does nothing and the result is false.
bool write(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || sodium_init() < 0) {
        std::cerr << "usage: velmor_e2e_sign PACKAGE OUT_DIR\n";
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string package((std::istreambuf_iterator<char>(in)), {});
    // The iterators read the stream's buffer directly and leave its state alone, so what shows
    // here is a failed open. An empty package passes and is signed as an empty message.
    if (!in.good() && !in.eof()) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_keypair(pk.data(), sk.data());
    // The same random id goes into the key and into the signature, which lets a verifier match the
    // two.
    std::array<unsigned char, 8> key_id{};
    randombytes_buf(key_id.data(), key_id.size());

    // 2 bytes of algorithm, 8 of id and 32 of public key make 42 bytes, or 56 characters in
    // Base64.
    std::string key_blob = "Ed";
    key_blob.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    key_blob.append(reinterpret_cast<const char*>(pk.data()), pk.size());
    const std::string key_file =
        "untrusted comment: minisign public key of an end-to-end run\n" + base64(key_blob) + "\n";

    std::array<unsigned char, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(package.data()),
                         package.size(), sk.data());
    const std::string trusted = "timestamp:1797600000\tfile:velmor-daveziz";
    // The second signature covers the 64 raw signature bytes followed by the comment text, without
    // its label or line end.
    std::string global_input(reinterpret_cast<const char*>(signature.data()), signature.size());
    global_input += trusted;
    std::array<unsigned char, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, reinterpret_cast<const unsigned char*>(global_input.data()),
                         global_input.size(), sk.data());

    std::string sig_blob = "Ed";
    sig_blob.append(reinterpret_cast<const char*>(key_id.data()), key_id.size());
    sig_blob.append(reinterpret_cast<const char*>(signature.data()), signature.size());
    const std::string sig_file = "untrusted comment: signature from an end-to-end run\n" + base64(sig_blob) +
                                 "\ntrusted comment: " + trusted + "\n" + base64(global.data(), global.size()) + "\n";

    const std::string dir = argv[2];
    // The key file is Base64-encoded once more as a whole, so its inner line is encoded twice; the
    // signature file is written as plain text.
    if (!write(dir + "/update_key", base64(key_file)) || !write(dir + "/package.minisig", sig_file)) {
        std::cerr << "cannot write into " << dir << "\n";
        return 1;
    }
    return 0;
}
