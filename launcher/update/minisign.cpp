/*
 * Reads minisign public keys and signatures and checks an update against them with libsodium. The
 * readers turn text into fixed-size records that own their bytes. `verify` then compares the key
 * ids, checks the signature over the message or its hash, and last the global signature that
 * covers the trusted comment. `signed_version` only parses a comment and proves nothing, so its
 * answer counts only after `verify` has accepted the signature the comment came from.
 */
#include "launcher/update/minisign.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <vector>

namespace tovrin_launcher::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// `sodium_init` answers 0 the first time, 1 when already initialised and -1 on failure. The static
// local runs it once, even with several threads calling.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

// Standard Base64, with or without its padding.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
    // The variant used below refuses padding, so it is taken off first.
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    // Rounded up with room to spare: 56 characters hold 42 bytes and get a buffer of 45.
    std::vector<std::uint8_t> out(text.size() * 3 / 4 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // With an end pointer given, libsodium stops at the first foreign character and still reports
    // success; comparing `end` with the end of the text is what rejects such input.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text.data() + text.size()) {
        return std::nullopt;
    }
    out.resize(len);
    return out;
}

// The text's lines without their line ends ("\n" or "\r\n"); a last line without an end counts too.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
    // text gives no line at all.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        lines.push_back(line);
        if (end == std::string_view::npos) {
            break;
        }
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Reads exactly N bytes without a check, so callers compare the decoded size first.
template <std::size_t N> void copy_to(std::array<std::uint8_t, N>& out, const std::uint8_t* from) {
    std::copy(from, from + N, out.begin());
}

} // namespace

std::string key_id_text(const KeyId& id) {
    std::string text;
    // Printed from the last byte to the first, as a little-endian number: the bytes 01 02 03 04 05
    // 06 07 08 give "0807060504030201".
    for (auto byte = id.rbegin(); byte != id.rend(); ++byte) {
        text += fmt::format("{:02X}", *byte);
    }
    return text;
}

std::expected<PublicKey, std::string> read_public_key(std::string_view text) {
    auto lines = lines_of(text);
    // The comment line is optional, so the bare Base64 line is accepted as well.
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) {
        lines.erase(lines.begin());
    }
    if (lines.empty()) {
        return std::unexpected("the update public key is empty");
    }
    const auto bytes = decode_base64(tovrin_core::text::trim_ascii(lines.front()));
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, hence the
    // offsets 2 and 10 below.
    if (!bytes || bytes->size() != 42) {
        return std::unexpected("the update public key is not a minisign key");
    }
    if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
        return std::unexpected("the update public key is not an Ed25519 key");
    }
    PublicKey key;
    copy_to(key.key_id, bytes->data() + 2);
    copy_to(key.key, bytes->data() + 10);
    return key;
}

// Undoes one more layer: the Base64 here wraps the whole key file, whose key line is Base64 again.
std::expected<PublicKey, std::string> read_encoded_public_key(std::string_view base64) {
    const auto file = decode_base64(tovrin_core::text::trim_ascii(base64));
    if (!file) {
        return std::unexpected("the update public key is not Base64");
    }
    return read_public_key(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
}

std::expected<Signature, std::string> read_signature(std::string_view text) {
    const auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
        return std::unexpected("the update signature is not a minisign signature");
    }
    const auto main = decode_base64(tovrin_core::text::trim_ascii(lines[1]));
    const auto global = decode_base64(tovrin_core::text::trim_ascii(lines[3]));
    // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature; the global
    // signature is a bare 64.
    if (!main || main->size() != 74 || !global || global->size() != 64) {
        return std::unexpected("the update signature is not a minisign signature");
    }
    Signature signature;
    const std::string_view algorithm(reinterpret_cast<const char*>(main->data()), 2);
    // "ED" means the signature covers a hash of the message, "Ed" the message itself.
    if (algorithm == "ED") {
        signature.prehashed = true;
    } else if (algorithm != "Ed") {
        return std::unexpected("the update signature uses an unknown algorithm");
    }
    copy_to(signature.key_id, main->data() + 2);
    copy_to(signature.signature, main->data() + 10);
    // Kept byte for byte after the prefix: the global signature covers these bytes, and trimming
    // them would make its check fail.
    signature.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_to(signature.global_signature, global->data());
    return signature;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view message) {
    if (!sodium_ready()) {
        return std::unexpected("the signature check could not start");
    }
    // The id is no proof, only a label; comparing it first gives a clearer message than a failed
    // signature check would.
    if (signature.key_id != key.key_id) {
        return std::unexpected(fmt::format("the update was signed with another key (key id {}, expected {})",
                                           key_id_text(signature.key_id), key_id_text(key.key_id)));
    }
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    const auto* data = reinterpret_cast<const unsigned char*>(message.data());
    std::size_t len = message.size();
    if (signature.prehashed) {
        // Unkeyed BLAKE2b at its full 64 bytes, the hash minisign signs in this mode; another
        // length would never match.
        crypto_generichash(hash.data(), hash.size(), data, len, nullptr, 0);
        data = hash.data();
        len = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), data, len, key.key.data()) != 0) {
        return std::unexpected("the update's signature does not match its file");
    }
    // The global signature covers the 64 signature bytes followed by the comment without its
    // prefix, which ties the comment to this very signature.
    std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
    global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
    if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(),
                                    key.key.data()) != 0) {
        return std::unexpected("the update signature's trusted comment does not match its signature");
    }
    return {};
}

// Walks the tab-separated entries and answers the first that starts with the name:
// "file:a\tversion:1.2.3" gives "1.2.3". A bare "version:" gives an empty string, not none.
std::optional<std::string> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view kName = "version:";
    while (true) {
        const auto end = trusted_comment.find('\t');
        const auto entry = trusted_comment.substr(0, end);
        if (entry.starts_with(kName)) {
            return std::string(entry.substr(kName.size()));
        }
        if (end == std::string_view::npos) {
            return std::nullopt;
        }
        trusted_comment.remove_prefix(end + 1);
    }
}

} // namespace tovrin_launcher::update
