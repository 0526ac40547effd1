/*
 * Pins down how the updater tells that a version is newer, reads the update server's JSON answer
 * for one platform, and names the installer it saves. The cases are mostly tables that pair an
 * input with its exact result or error text, so rewording an error means changing its row too.
 * Parsing returns a value or an error, which is why success is asserted before the value is used.
 */
#include "launcher/update/release.hpp"
#include "launcher/update/updater.hpp"
#include "tests/support/source_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

namespace {

using namespace tovrin_launcher::update;

TEST(Versions, SemanticOrder) {
    // Numeric parts compare as numbers, so rc.10 beats rc.9, and a part made of digits ranks below
    // one with letters. A longer pre-release beats its own prefix, a release beats its
    // pre-releases, and build text after the plus sign changes nothing.
    const struct {
        std::string candidate;
        std::string current;
        bool newer;
    } cases[] = {
        {"0.1.7", "0.1.6", true},
        {"0.1.6", "0.1.6", false},
        {"0.1.5", "0.1.6", false},
        {"0.2.0", "0.1.99", true},
        {"1.0.0", "0.99.99", true},
        {"0.1.10", "0.1.9", true},
        {"0.1.6", "0.1.6-rc.1", true},
        {"0.1.6-rc.1", "0.1.6", false},
        {"0.1.7-rc.1", "0.1.6", true},
        {"1.0.0-rc.10", "1.0.0-rc.9", true},
        {"1.0.0-beta", "1.0.0-alpha", true},
        {"1.0.0-alpha.1", "1.0.0-alpha", true},
        {"1.0.0-alpha", "1.0.0-1", true},
        {"0.1.6+build.5", "0.1.6", false},
    };
    for (const auto& c : cases) {
        const auto candidate = parse_version(c.candidate);
        const auto current = parse_version(c.current);
        ASSERT_TRUE(candidate && current) << c.candidate << " " << c.current;
        EXPECT_EQ(is_newer(*candidate, *current), c.newer) << c.candidate << " over " << c.current;
    }
    // The last one does not fit in 64 bits and has to be refused, not wrapped; 01.2.3 fails for
    // its leading zero.
    for (const std::string bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-a..b",
                                  "-1.2.3", "1.2.99999999999999999999"}) {
        const auto parsed = parse_version(bad);
        ASSERT_FALSE(parsed) << bad;
        EXPECT_EQ(parsed.error(), "invalid version \"" + bad + "\"");
    }
}

TEST(Versions, TheLaunchersVersionIsThePackagesVersion) {
    std::ifstream package(tovrin_test::source_dir() / "package.json");
    const auto json = nlohmann::json::parse(package);
    // The version is kept in two places, so raising only one of them fails here.
    EXPECT_EQ(json.at("version").get<std::string>(), kLauncherVersion);
}

TEST(Releases, ReadsThisPlatformsEntry) {
    const auto answer =
        nlohmann::json{{"version", "v0.1.7"},
                       {"notes", "fixes"},
                       {"platforms",
                        {{"windows-x86_64", {{"url", "https://u.example/win.exe"}, {"signature", "w"}}},
                         {"linux-x86_64", {{"url", "https://u.example/linux.sh"}, {"signature", "l"}}}}}};
    // The platform is an argument, so the result does not depend on where the test runs. The
    // leading v of v0.1.7 is dropped.
    const auto release = read_release(answer.dump(), "linux-x86_64");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version, "0.1.7");
    EXPECT_EQ(release->url, "https://u.example/linux.sh");
    EXPECT_EQ(release->signature, "l");

    // A missing version is reported even when the platforms are empty as well, so the version is
    // judged first. An entry that is a plain string gets the same error as one with a missing
    // field.
    const struct {
        std::string text;
        std::string error;
    } bad[] = {
        {"[]", "the update server's answer is not a JSON object"},
        {"{", "the update server's answer is not a JSON object"},
        {R"({"platforms":{}})", "the update server's answer names no version"},
        {R"({"version":7})", "the update server's answer names no version"},
        {R"({"version":"seven"})", "the update server's answer names an invalid version \"seven\""},
        {R"({"version":"0.1.7"})", "the update server offers nothing for linux-x86_64"},
        {R"({"version":"0.1.7","platforms":{"windows-x86_64":{"url":"u","signature":"s"}}})",
         "the update server offers nothing for linux-x86_64"},
        {R"({"version":"0.1.7","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the update server's entry for linux-x86_64 lacks its url or signature"},
        {R"({"version":"0.1.7","platforms":{"linux-x86_64":"u"}})",
         "the update server's entry for linux-x86_64 lacks its url or signature"},
    };
    for (const auto& c : bad) {
        const auto read = read_release(c.text, "linux-x86_64");
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(Releases, InstallersAreSavedUnderAPlainName) {
    // The query must not take part in the search for the last slash, or the one in token=a/b would
    // be used. Names that are empty, begin with a dot, or hold a space or percent sign give way to
    // one fixed name.
    const struct {
        std::string url;
        std::string name;
    } cases[] = {
        {"https://u.example/releases/tovrin-0.1.7-setup.exe", "tovrin-0.1.7-setup.exe"},
        {"https://u.example/releases/setup.sh?token=a/b#x", "setup.sh"},
        {"https://u.example/releases/", "tovrin-launcher-installer"},
        {"https://u.example/releases/..", "tovrin-launcher-installer"},
        {"https://u.example/releases/.hidden", "tovrin-launcher-installer"},
        {"https://u.example/a%2F..%2Fb", "tovrin-launcher-installer"},
        {"https://u.example/with space.exe", "tovrin-launcher-installer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(installer_file_name(c.url), c.name) << c.url;
    }
}

} // namespace
