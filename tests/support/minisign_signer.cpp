/*
 * Generates an Ed25519 key pair and writes minisign's text formats around it. The key and
 * signature lines are Base64 over a two-letter algorithm tag, the key id and the raw bytes, so a
 * signature can be matched to its key by id. Keys come from generate(), which also starts
 * libsodium; the other methods only read them.
 */
#include "tests/support/minisign_signer.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace tovrin_test {

namespace {

std::string base64(const std::uint8_t* data, std::size_t len) {
    // The encoded length includes the terminating null, which the resize below cuts off: 3 bytes
    // need 5 characters here and leave 4.
    std::string out(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, len, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
    return base64(bytes.data(), bytes.size());
}

std::string id_text(const std::array<std::uint8_t, 8>& id) {
    std::string text;
    // Printed from the last byte to the first, as a little-endian number: bytes 01 02 to 08 give
    // 0807060504030201.
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += fmt::format("{:02X}", *byte);
    }
    return text;
}

} // namespace

MinisignKeys MinisignKeys::generate() {
    // A repeated call returns 1, which is fine; only a negative result is a failure.
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium did not start");
    }
    MinisignKeys keys;
    crypto_sign_keypair(keys.public_key_.data(), keys.secret_key_.data());
    randombytes_buf(keys.key_id_.data(), keys.key_id_.size());
    return keys;
}

std::string MinisignKeys::public_key_file() const {
    // 2 tag bytes, 8 id bytes and 32 key bytes make 42, or 56 Base64 characters.
    std::vector<std::uint8_t> line{'E', 'd'};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), public_key_.begin(), public_key_.end());
    return fmt::format("untrusted comment: minisign public key: {}\n{}\n", id_text(key_id_), base64(line));
}

std::string MinisignKeys::encoded_public_key() const {
    const std::string file = public_key_file();
    // Encodes the whole file, comment and line feeds included, so the key line ends up in Base64
    // twice.
    return base64(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
}

std::string MinisignKeys::sign(std::string_view message, std::string_view trusted_comment,
                               bool legacy) const {
    std::vector<std::uint8_t> signed_bytes(message.begin(), message.end());
    if (!legacy) {
        // The 64-byte hash takes the place of the message as the signed input.
        signed_bytes.assign(crypto_generichash_BYTES_MAX, 0);
        crypto_generichash(signed_bytes.data(), signed_bytes.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(), nullptr,
                           0);
    }
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, signed_bytes.data(), signed_bytes.size(),
                         secret_key_.data());

    // The tag has to agree with the input signed above, since a verifier chooses by it whether to
    // hash the message first.
    std::vector<std::uint8_t> line{'E', legacy ? std::uint8_t('d') : std::uint8_t('D')};
    line.insert(line.end(), key_id_.begin(), key_id_.end());
    line.insert(line.end(), signature.begin(), signature.end());

    // The second signature covers the first one followed by the trusted comment, which binds that
    // comment to this signature.
    std::vector<std::uint8_t> global_input(signature.begin(), signature.end());
    global_input.insert(global_input.end(), trusted_comment.begin(), trusted_comment.end());
    std::array<std::uint8_t, crypto_sign_BYTES> global{};
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(),
                         secret_key_.data());

    return fmt::format("untrusted comment: signature from tovrin test key\n{}\ntrusted comment: {}\n{}\n",
                       base64(line), trusted_comment, base64(global.data(), global.size()));
}

} // namespace tovrin_test
