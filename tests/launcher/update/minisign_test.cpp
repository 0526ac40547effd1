/*
 * Signs a small script with freshly generated keys and checks that the updater accepts it only
 * when key, file, trusted comment and version all agree. Key and signature texts are parsed first,
 * then verify() checks the parsed signature against the file, and verify_installer() does both and
 * also compares the version named in the signed comment with the one offered. Most refusals are
 * made by editing one line of a good signature file, and the exact error text shows which check
 * stopped it.
 */
#include "launcher/update/minisign.hpp"
#include "launcher/update/updater.hpp"
#include "tests/support/minisign_signer.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_launcher::update;
using tovrin_test::MinisignKeys;

const std::string kInstaller = "#!/bin/sh\necho installed\n";
// Entries are separated by tabs; the version entry is the one an installer is later held to.
const std::string kComment = "timestamp:1700000000\tfile:tovrin-0.1.7-setup.sh\tversion:0.1.7";

// Replaces one line (0-based) of a signature file.
std::string with_line(const std::string& file, std::size_t index, const std::string& line) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Relies on a newline after each line, the last one too, because the next line starts right
    // after the newline found.
    while (start < file.size()) {
        const auto end = file.find('\n', start);
        lines.push_back(file.substr(start, end - start));
        start = end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines) {
        out += l + "\n";
    }
    return out;
}

// The signature line of a prehashed signature file with its algorithm changed to the legacy one.
std::string relabelled(const std::string& file) {
    const auto start = file.find('\n') + 1;
    std::string line = file.substr(start, file.find('\n', start) - start);
    // "ED" and "Ed" differ only in the second byte, whose high bits sit in the second Base64 character.
    EXPECT_EQ(line.substr(0, 2), "RU");
    // 'D' is 0x44 and 'd' is 0x64: the second character's six bits go from 010100, U, to 010110,
    // W, while the key id and signature bytes stay as they were.
    line.replace(0, 2, "RW");
    return line;
}

TEST(Minisign, KeysReadInEveryFormTheSettingsMayHold) {
    const auto keys = MinisignKeys::generate();
    const std::string file = keys.public_key_file();
    // The minus 2 leaves out the first line's newline and the final one, so only the Base64 text
    // remains.
    const std::string key_line = file.substr(file.find('\n') + 1, file.size() - file.find('\n') - 2);
    for (const auto& read :
         {read_public_key(file), read_public_key(key_line), read_public_key(key_line + "\r\n"),
          read_encoded_public_key(keys.encoded_public_key())}) {
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(read->key_id, keys.key_id());
    }
    // The build setting's form: a 114-byte file, 152 Base64 characters without padding.
    EXPECT_EQ(file.size(), 114u);
    // The comment line and the key line take 56 characters and a newline each, 114 bytes in all.
    // As 114 is 3 * 38, Base64 gives 4 * 38 = 152 characters and needs no padding.
    EXPECT_EQ(keys.encoded_public_key().size(), 152u);
    EXPECT_EQ(file.substr(0, file.find('\n')),
              "untrusted comment: minisign public key: " + key_id_text(keys.key_id()));

    // RWQ= is valid Base64 but holds just the two algorithm bytes, too few for a key. The last row
    // has 56 characters, 42 bytes as in a real key, so it gets as far as the algorithm check,
    // where WFg reads as XX.
    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"", "the update public key is empty"},
        {"untrusted comment: only a comment\n", "the update public key is empty"},
        {"RWQ!!!!", "the update public key is not a minisign key"},
        {"RWQ=", "the update public key is not a minisign key"},
        // A valid Base64 line of the right length whose algorithm is not Ed25519.
        {"WFg" + std::string(53, 'A'), "the update public key is not an Ed25519 key"},
    };
    for (const auto& c : bad) {
        const auto read = read_public_key(c.text);
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
    EXPECT_EQ(read_encoded_public_key("not base64 at all!").error(), "the update public key is not Base64");
}

TEST(Minisign, KeyIdsShowAsMinisignPrintsThem) {
    // The id is a little-endian number, so its last byte is printed first.
    EXPECT_EQ(key_id_text({0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}), "EFCDAB8967452301");
}

TEST(Minisign, VerifiesOnlyTheKeysSignatureOverTheSameBytesAndComment) {
    const auto keys = MinisignKeys::generate();
    const auto other = MinisignKeys::generate();
    const auto key = *read_public_key(keys.public_key_file());
    const std::string good = keys.sign(kInstaller, kComment);

    // Another key pair that claims the trusted key's id: its signature must not verify either.
    auto forged_id = *read_signature(other.sign(kInstaller, kComment));
    // With the id copied, the key id comparison passes and only the signature check itself can
    // refuse it.
    forged_id.key_id = key.key_id;

    // The error tells which check refused: the key id, the file's signature, or the second
    // signature that covers the trusted comment. Changing only the comment leaves the file's
    // signature good, so that row must get as far as the second one.
    const struct {
        std::string name;
        std::string signature;
        std::string message;
        std::string error; // empty: verifies
    } cases[] = {
        {"prehashed", good, kInstaller, ""},
        {"legacy", keys.sign(kInstaller, kComment, true), kInstaller, ""},
        {"empty file", keys.sign("", "version:1.0.0"), "", ""},
        {"tampered file", good, kInstaller + " ", "the update's signature does not match its file"},
        {"one byte changed", good, "#!/bin/sh\necho installeD\n",
         "the update's signature does not match its file"},
        {"legacy tampered", keys.sign(kInstaller, kComment, true), "x" + kInstaller,
         "the update's signature does not match its file"},
        // The kind of a signature is part of what is signed: a prehashed one relabelled as legacy fails.
        {"relabelled kind", with_line(good, 1, relabelled(good)), kInstaller,
         "the update's signature does not match its file"},
        {"changed trusted comment", with_line(good, 2, "trusted comment: version:9.9.9"), kInstaller,
         "the update signature's trusted comment does not match its signature"},
        {"other key", other.sign(kInstaller, kComment), kInstaller,
         "the update was signed with another key (key id " + key_id_text(other.key_id()) + ", expected " +
             key_id_text(keys.key_id()) + ")"},
    };
    for (const auto& c : cases) {
        const auto signature = read_signature(c.signature);
        ASSERT_TRUE(signature) << c.name << ": " << signature.error();
        const auto verified = verify(key, *signature, c.message);
        EXPECT_EQ(verified ? "" : verified.error(), c.error) << c.name;
    }
    EXPECT_EQ(verify(key, forged_id, kInstaller).error(), "the update's signature does not match its file");
}

TEST(Minisign, SignatureFilesThatCannotBeRead) {
    const auto keys = MinisignKeys::generate();
    const std::string good = keys.sign(kInstaller, kComment);
    const std::string not_minisign = "the update signature is not a minisign signature";
    // For three lines, the search starts at size - 2 to skip the final newline, so the cut falls
    // before the fourth line. RUQ= holds only the algorithm. The unknown algorithm's line has 99
    // unpadded characters, 74 bytes, the full length of algorithm, key id and signature, so it is
    // not refused as too short.
    const struct {
        std::string name;
        std::string text;
        std::string error;
    } cases[] = {
        {"empty", "", not_minisign},
        {"three lines", good.substr(0, good.rfind('\n', good.size() - 2)), not_minisign},
        {"no untrusted comment", with_line(good, 0, "comment: x"), not_minisign},
        {"no trusted comment", with_line(good, 2, "comment: x"), not_minisign},
        {"short signature", with_line(good, 1, "RUQ="), not_minisign},
        {"global signature not Base64", with_line(good, 3, "***"), not_minisign},
        {"unknown algorithm", with_line(good, 1, "WFg" + std::string(96, 'A')),
         "the update signature uses an unknown algorithm"},
    };
    for (const auto& c : cases) {
        const auto read = read_signature(c.text);
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(read.error(), c.error) << c.name;
    }
    // Line ends written by another system still read.
    std::string crlf;
    for (const char c : good) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    EXPECT_TRUE(read_signature(crlf));
}

TEST(Minisign, TheSignedVersionComesFromItsOwnEntry) {
    // Entries are split at tabs only and must begin with "version:", so a version inside a file
    // entry or after a space does not count. The first of two wins. Nothing after the colon gives
    // an empty string, which is not the same as having no entry.
    const struct {
        std::string comment;
        std::optional<std::string> version;
    } cases[] = {
        {"version:0.1.7", "0.1.7"},
        {"timestamp:1\tfile:a.exe\tversion:0.2.0", "0.2.0"},
        {"version:1.0.0\tversion:2.0.0", "1.0.0"},
        {"timestamp:1\tfile:version:3.0.0", std::nullopt},
        {"timestamp:1 version:3.0.0", std::nullopt},
        {"", std::nullopt},
        {"version:", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signed_version(c.comment), c.version) << c.comment;
    }
}

TEST(Minisign, AnInstallerIsAcceptedOnlyForTheVersionItsSignatureNames) {
    const auto keys = MinisignKeys::generate();
    const auto key = *read_public_key(keys.public_key_file());
    // The release offers 0.1.7 throughout and only the signed comment varies, so a good signature
    // made for 0.1.5 must still be refused.
    const auto release = [&](std::string comment) {
        return Release{"0.1.7", "https://updates.example/setup.sh", keys.sign(kInstaller, comment)};
    };
    EXPECT_TRUE(verify_installer(key, release(kComment), kInstaller));
    EXPECT_EQ(verify_installer(key, release("timestamp:1\tversion:0.1.5"), kInstaller).error(),
              "the update signature was made for version 0.1.5, not 0.1.7");
    EXPECT_EQ(verify_installer(key, release("timestamp:1\tfile:setup.sh"), kInstaller).error(),
              std::string(kUnsignedVersion));
    // The signature is checked before its comment is believed.
    EXPECT_EQ(verify_installer(key, release(kComment), kInstaller + "x").error(),
              "the update's signature does not match its file");
    // A signature that cannot be read is refused with the same error that read_signature() gives.
    EXPECT_EQ(verify_installer(key, Release{"0.1.7", "u", "junk"}, kInstaller).error(),
              "the update signature is not a minisign signature");
}

} // namespace
