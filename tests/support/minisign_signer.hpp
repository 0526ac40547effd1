// A minisign signer for tests: a fresh Ed25519 key pair with a random key id, its public key in the
// forms the launcher reads, and signature files over any bytes with any trusted comment.
//
//   auto keys = tovrin_test::MinisignKeys::generate();
//   network.update_public_key = keys.encoded_public_key();
//   std::string sig = keys.sign(installer, "timestamp:1\tfile:setup.exe\tversion:0.1.7");
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tovrin_test {

class MinisignKeys {
  public:
    [[nodiscard]] static MinisignKeys generate();

    // The public-key file: its comment line and key line, each ended by a line feed.
    [[nodiscard]] std::string public_key_file() const;
    // That file in standard Base64, as the build settings hold the key.
    [[nodiscard]] std::string encoded_public_key() const;

    // A ".minisig" file over the message: prehashed ("ED", BLAKE2b-512) unless `legacy` ("Ed").
    [[nodiscard]] std::string sign(std::string_view message, std::string_view trusted_comment,
                                   bool legacy = false) const;

    [[nodiscard]] const std::array<std::uint8_t, 8>& key_id() const { return key_id_; }

  private:
    std::array<std::uint8_t, 8> key_id_{};
    std::array<std::uint8_t, 32> public_key_{};
    std::array<std::uint8_t, 64> secret_key_{};
};

} // namespace tovrin_test
