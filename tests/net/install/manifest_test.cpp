// The game manifest reader with each of its messages, and the archives' names and paths.
#include "net/install/manifest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

using namespace tovrin_net;
using namespace tovrin_net::install;

namespace {

// Defined first because kClient below is built from it, and these constants are initialised from
// top to bottom.
const std::string kHex = "00112233445566778899aabbccddeeff";

// Values go into the text without escaping, so a test can pass a character reference for a tab and
// have the reader decode it.
std::string file_element(std::string_view name, std::string_view md5 = kHex, std::string_view size = "10") {
    return "<File name=\"" + std::string(name) + "\" size=\"" + std::string(size) + "\" md5=\"" +
           std::string(md5) + "\"/>";
}

std::string manifest(std::string_view children) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<GameManifest version=\"3\">" +
           std::string(children) + "</GameManifest>";
}

// The one file a manifest must list. Alone it makes a valid manifest, so other cases add it to
// leave a single fault.
const std::string kClient = file_element("app64.n3app.nz2");
const std::string kDeploy = "<DeployInfo deploySize=\"1000\" requiredSize=\"400\"/>";

// The digest given in capitals equals the lower-case one once parsed. The second size is the
// largest an unsigned 64-bit number holds.
TEST(ReadManifest, ReadsFilesAndTotals) {
    auto m = read_manifest(
        manifest(kDeploy + file_element("app64.n3app.nz2", "00112233445566778899AABBCCDDEEFF", "77") +
                 file_element("lib64.dll.nz2", kHex, "18446744073709551615")));
    ASSERT_TRUE(m) << m.error().display();
    ASSERT_EQ(m->files.size(), 2u);
    EXPECT_EQ(m->files[0], (ClientFile{"app64.n3app.nz2", 77, *parse_md5_hex(kHex)}));
    EXPECT_EQ(m->files[1].size, UINT64_MAX);
    EXPECT_EQ(m->deploy_size, 1000u);
    EXPECT_EQ(m->required_size, 400u);

    auto without = read_manifest(manifest(kClient));
    ASSERT_TRUE(without);
    // Leaving DeployInfo out gives zero totals, though one that lacks an attribute is an error.
    EXPECT_EQ(without->deploy_size, 0u);
    EXPECT_EQ(without->required_size, 0u);
}

// The File elements must follow each other. DeployInfo and unknown elements may stand before or
// after them, and an XML comment between two files does not break the run, though an element there
// does.
TEST(ReadManifest, AcceptsOtherElementsAroundOneRunOfFiles) {
    for (const auto& children :
         {kDeploy + kClient + kClient, kClient + kDeploy, "<Other/>" + kClient + "<Other/>",
          "<Other a=\"1\">text</Other>" + kDeploy + kClient + "<!-- note -->" + kClient}) {
        auto m = read_manifest(manifest(children));
        EXPECT_TRUE(m) << children << ": " << m.error().display();
    }
}

// Whole messages are compared, so wording, quoting and the order of the checks are all fixed here.
TEST(ReadManifest, EveryMessageOfTheReaderAndTheChecks) {
    // A File after another element is a duplicate field because the run has been closed. App64
    // fails since the client's name is compared with case. The tab is printed as \t in the
    // message. Cutting one digit from the digest leaves 31. In the last case the space in the
    // first name is reported, not that file's digest or the second file.
    const std::vector<std::pair<std::string, std::string>> cases{
        {manifest(kClient + kDeploy + kClient), "gamemanifest.xml: duplicate field `File`"},
        {manifest(kClient + "<Other/>" + kClient), "gamemanifest.xml: duplicate field `File`"},
        {manifest(kDeploy + kClient + kDeploy), "gamemanifest.xml: duplicate field `DeployInfo`"},
        {manifest("<File size=\"1\" md5=\"" + kHex + "\"/>"), "gamemanifest.xml: missing field `@name`"},
        {manifest("<File name=\"a.nz2\" md5=\"" + kHex + "\"/>"), "gamemanifest.xml: missing field `@size`"},
        {manifest("<File name=\"a.nz2\" size=\"1\"/>"), "gamemanifest.xml: missing field `@md5`"},
        {manifest("<File name=\"a.nz2\" name=\"b.nz2\" size=\"1\" md5=\"" + kHex + "\"/>"),
         "gamemanifest.xml: duplicate field `@name`"},
        {manifest("<DeployInfo deploySize=\"1\"/>" + kClient),
         "gamemanifest.xml: missing field `@requiredSize`"},
        {manifest("<DeployInfo requiredSize=\"1\"/>" + kClient),
         "gamemanifest.xml: missing field `@deploySize`"},
        {manifest(kDeploy), "gamemanifest.xml lists no app64.n3app.nz2"},
        {manifest(file_element("App64.n3app.nz2")), "gamemanifest.xml lists no app64.n3app.nz2"},
        {manifest(""), "gamemanifest.xml lists no app64.n3app.nz2"},
        {manifest(file_element("a/b.nz2") + kClient), "gamemanifest.xml: unsafe archive name \"a/b.nz2\""},
        {manifest(kClient + file_element(".app.nz2")), "gamemanifest.xml: unsafe archive name \".app.nz2\""},
        {manifest(kClient + file_element(".nz2")), "gamemanifest.xml: unsafe archive name \".nz2\""},
        {manifest(kClient + file_element("app64.n3app.nz2 ")),
         "gamemanifest.xml: unsafe archive name \"app64.n3app.nz2 \""},
        {manifest(kClient + file_element("a.nz2&#9;")), "gamemanifest.xml: unsafe archive name \"a.nz2\\t\""},
        {manifest(file_element("app64.n3app.nz2", kHex.substr(1))),
         "gamemanifest.xml: not an MD5 digest (32 hex digits): \"" + kHex.substr(1) + "\""},
        {manifest(kClient + file_element("nul.64.dll.nz2")),
         "gamemanifest.xml: unsafe archive name \"nul.64.dll.nz2\""},
        // The first failing file decides: its name is checked before its digest.
        {manifest(file_element("a b.nz2", "x") + file_element("c.nz2", "y")),
         "gamemanifest.xml: unsafe archive name \"a b.nz2\""},
    };
    for (const auto& [text, message] : cases) {
        auto m = read_manifest(text);
        ASSERT_FALSE(m) << text;
        ASSERT_TRUE(m.error().is<NetError::Manifest>()) << text;
        EXPECT_EQ(m.error().display(), message) << text;
    }
}

TEST(ReadManifest, ReaderFailuresAreXmlErrors) {
    // Sizes must fit an unsigned 64-bit number: 12x has a trailing letter, -1 a sign, and
    // 18446744073709551616 is one above the maximum.
    for (const auto& text : {std::string("<GameManifest><File></GameManifest>"), std::string(""),
                             manifest(file_element("app64.n3app.nz2", kHex, "12x")),
                             manifest(file_element("app64.n3app.nz2", kHex, "-1")),
                             manifest(file_element("app64.n3app.nz2", kHex, "18446744073709551616")),
                             manifest(file_element("app64.n3app.nz2", kHex, ""))}) {
        auto m = read_manifest(text);
        ASSERT_FALSE(m) << text;
        const auto* manifest_error = m.error().get_if<NetError::Manifest>();
        ASSERT_NE(manifest_error, nullptr);
        EXPECT_TRUE(manifest_error->error.is<ManifestError::Xml>()) << text;
        EXPECT_EQ(m.error().display().rfind("gamemanifest.xml: ", 0), 0u);
    }
}

TEST(ArchiveNames, SafeNamesLocalNamesPathsAndWhatIsInstalled) {
    EXPECT_TRUE(is_safe_archive_name("a.nz2"));
    EXPECT_TRUE(is_safe_archive_name("A-b_c.9.nz2"));
    // The extension is matched with case, something must stand before it, and a leading dot or a
    // non-ASCII byte is refused.
    for (const auto* bad :
         {".nz2", "a.nz", "a.NZ2", "a/b.nz2", "a\\b.nz2", ".a.nz2", "a b.nz2", "\xC3\xA4.nz2"}) {
        EXPECT_FALSE(is_safe_archive_name(bad)) << bad;
    }
    // Local names that open a Windows device, in any case, with or without an extension.
    for (const auto* device : {"nul.64.dll.nz2", "COM1.x64.exe.nz2", "nul.nz2", "Aux.nz2", "lpt9.dll.nz2",
                               "CON.n3app.nz2", "prn.x.y.nz2"}) {
        // The part before the first dot decides: nul.64.dll.nz2 unpacks to nul.64.dll, which
        // Windows can still open as the device.
        EXPECT_FALSE(is_safe_archive_name(device)) << device;
    }
    // A device name has to match in full: com10 has a digit too many and nula a letter too many.
    for (const auto* near_device : {"nula.nz2", "com10.dll.nz2", "xnul.nz2", "con_.nz2", "lpt-1.nz2"}) {
        EXPECT_TRUE(is_safe_archive_name(near_device)) << near_device;
    }
    const ClientFile client{"app64.n3app.nz2", 1, *parse_md5_hex("00112233445566778899AABBCCDDEEFF")};
    // The digest goes between the name and its extension, in lower case although it was parsed
    // from capitals.
    EXPECT_EQ(applet_path(client), "applet/app64.n3app.00112233445566778899aabbccddeeff.nz2");

    const std::vector<std::tuple<std::string, std::string, bool>> names{
        {"app.n3app.nz2", "dro_client.exe", false}, {"app64.n3app.nz2", "dro_client64.exe", true},
        {"d3dx64.dll.nz2", "d3dx64.dll", true},     {"tool64.exe.nz2", "tool64.exe", true},
        {"data.pak.nz2", "data.pak", false},        {"x64.DLL.nz2", "x64.DLL", false},
    };
    // The local name is the archive's without .nz2, except for the two game clients. The installed
    // ones here end in 64.exe or 64.dll once unpacked, and x64.DLL shows that case counts.
    for (const auto& [archive, local, installed] : names) {
        EXPECT_EQ(client_local_name(archive), local);
        EXPECT_EQ(is_installed(archive), installed) << archive;
    }

    const Md5Digest d = *parse_md5_hex(kHex);
    EXPECT_EQ(speed_test_path({}), std::nullopt);
    // The largest file is chosen, and the later one on a tie: b and c both have size 9, so c wins.
    EXPECT_EQ(speed_test_path({{"a.nz2", 5, d}, {"b.nz2", 9, d}, {"c.nz2", 9, d}, {"e.nz2", 1, d}}),
              "applet/c." + kHex + ".nz2");
}

} // namespace
