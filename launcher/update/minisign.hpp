// Minisign signatures, checked with libsodium (Ed25519, BLAKE2b-512 for prehashed signatures). A public key
// is the key line of a minisign public-key file (or the whole file, comment line first); a signature is
// the four lines of a ".minisig" file. A signature verifies when it names the key's id, its Ed25519
// signature fits the message (or the message's BLAKE2b-512 hash, for the prehashed kind), and its global
// signature fits the signature together with the trusted comment, so the trusted comment cannot be changed
// without the key.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_launcher::update {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false; // "ED": the message's BLAKE2b-512 hash is signed; "Ed": the message itself
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment; // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hex digits of the id read as a little-endian number.
[[nodiscard]] std::string key_id_text(const KeyId& id);

// A public key from a public-key file's text (its "untrusted comment:" line is skipped) or its key line.
[[nodiscard]] std::expected<PublicKey, std::string> read_public_key(std::string_view text);
// A public key from the Base64 form of a whole public-key file, as the build settings keep it.
[[nodiscard]] std::expected<PublicKey, std::string> read_encoded_public_key(std::string_view base64);

// A signature from a ".minisig" file's text.
[[nodiscard]] std::expected<Signature, std::string> read_signature(std::string_view text);

// Nothing when the signature is the key's over the message, else why not.
[[nodiscard]] std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                                      std::string_view message);

// The "version:" entry of a trusted comment made of tab-separated "name:value" entries, if there is one.
[[nodiscard]] std::optional<std::string> signed_version(std::string_view trusted_comment);

} // namespace tovrin_launcher::update
