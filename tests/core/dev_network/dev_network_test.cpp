/*
 * Checks how JSON overrides become a NetworkConfig: parsed from text, read from a file, found
 * through an environment variable, and installed for the whole process. One JSON text and one
 * checking function serve both the text and the file route. The routes differ on bad input: text
 * comes back as an error, while a file yields the built-in values and a line on standard error.
 */
#include "core/dev_network/dev_network.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

using namespace tovrin_core::dev_network;
using tovrin_core::env::Environment;
using tovrin_core::env::index;

class DevNetworkTest : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X's in place, so the pattern has to be a writable string;
        // dir_ takes the name only once the folder exists.
        std::string pattern = (std::filesystem::temp_directory_path() / "tovrin-devnet-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::filesystem::remove_all(dir_);
        // The installed configuration outlives the test that set it, so a later test in the same
        // process would otherwise see its values.
        install_network_config_for_tests(built_in_config());
    }

    // The temporary stream closes at the end of its statement, so the file is complete when the
    // path is returned.
    std::filesystem::path write(const std::string& name, const std::string& contents) {
        const auto path = dir_ / name;
        std::ofstream(path, std::ios::binary) << contents;
        return path;
    }

    std::filesystem::path dir_;
};

// Mixes values that are kept with values that are dropped: of mirror1's five addresses two are
// loopback. portalHosts names two of the five environments, so the other three have to be derived
// from gameDomain.
constexpr const char* kEveryMember = R"({
  "connectTo": ["www.game.test:443:127.0.0.1:8443", "cdn.game.test:443:127.0.0.1:8444"],
  "caFile": "ca.pem",
  "resolve": {"Mirror1.Game.Test": ["127.0.0.2", "10.1.2.3", "::1", "no address", "8.8.8.8"],
              "mirror2.game.test": ["127.255.0.9"]},
  "allowLoopbackMirrors": true,
  "gameDomain": "game.test",
  "portalHosts": {"production": "portal.game.test", "splitdings": "split.local"},
  "mirrorHosts": ["mirror1.game.test", "mirror2.game.test"],
  "updateEndpoint": "https://update.game.test/latest.json",
  "updatePublicKey": "RWQtestkey",
  "captchaScriptUrl": "https://captcha.game.test/1/api.js",
  "webProxy": "http://127.0.0.1:3128"
})";

// ca_file is left to the callers, because a relative path comes out differently from text than
// from a file.
void expect_every_member(const NetworkConfig& config) {
    EXPECT_EQ(config.connect_to, (std::vector<std::string>{"www.game.test:443:127.0.0.1:8443",
                                                           "cdn.game.test:443:127.0.0.1:8444"}));
    // Only loopback addresses survive; host names compare ignoring ASCII case.
    ASSERT_NE(config.resolved("mirror1.game.test"), nullptr);
    EXPECT_EQ(*config.resolved("MIRROR1.game.test"), (std::vector<std::string>{"127.0.0.2", "::1"}));
    EXPECT_EQ(*config.resolved("mirror2.game.test"), std::vector<std::string>{"127.255.0.9"});
    EXPECT_EQ(config.resolved("mirror3.game.test"), nullptr);
    EXPECT_TRUE(config.allow_loopback_mirrors);
    EXPECT_EQ(config.game_domain, "game.test");
    EXPECT_EQ(config.portal_hosts[index(Environment::Production)], "portal.game.test");
    // Not named in portalHosts, so the host is the environment's name before gameDomain:
    // stablebuild and game.test.
    EXPECT_EQ(config.portal_hosts[index(Environment::Stablebuild)], "stablebuild.game.test");
    EXPECT_EQ(config.portal_hosts[index(Environment::Bigfeature)], "bigfeature.game.test");
    EXPECT_EQ(config.portal_hosts[index(Environment::Dailybuild)], "dailybuild.game.test");
    EXPECT_EQ(config.portal_hosts[index(Environment::Splitdings)], "split.local");
    EXPECT_EQ(config.mirror_hosts, (std::vector<std::string>{"mirror1.game.test", "mirror2.game.test"}));
    EXPECT_EQ(config.update_endpoint, "https://update.game.test/latest.json");
    EXPECT_EQ(config.update_public_key, "RWQtestkey");
    EXPECT_EQ(config.captcha_script_url, "https://captcha.game.test/1/api.js");
    EXPECT_EQ(config.web_proxy, "http://127.0.0.1:3128");
}

TEST_F(DevNetworkTest, BuiltInValues) {
    const NetworkConfig config = built_in_config();
    EXPECT_EQ(config.game_domain, "drakensang.com");
    EXPECT_EQ(config.portal_hosts[index(Environment::Production)], "www.drakensang.com");
    EXPECT_EQ(config.portal_hosts[index(Environment::Splitdings)], "splitdings.drakensang.com");
    EXPECT_TRUE(config.connect_to.empty());
    EXPECT_FALSE(config.ca_file.has_value());
    EXPECT_TRUE(config.resolve.empty());
    EXPECT_FALSE(config.allow_loopback_mirrors);
    EXPECT_EQ(config.captcha_script_url, kBuiltInCaptchaScriptUrl);
    EXPECT_TRUE(config.web_proxy.empty());
}

TEST_F(DevNetworkTest, TextWithEveryMember) {
    testing::internal::CaptureStderr();
    const auto config = config_from_text(kEveryMember);
    // The capture ends before the first ASSERT: a failed ASSERT leaves the test at once, and a
    // capture still open would make the next CaptureStderr abort.
    const std::string warnings = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(config.has_value()) << config.error();
    expect_every_member(*config);
    EXPECT_EQ(config->ca_file, std::filesystem::path("ca.pem"));
    // One line for each dropped address.
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), 3);
    EXPECT_NE(warnings.find("10.1.2.3"), std::string::npos);
}

TEST_F(DevNetworkTest, FileWithEveryMemberResolvesTheCaFileBesideIt) {
    const auto file = write("network.json", kEveryMember);
    testing::internal::CaptureStderr();
    const NetworkConfig config = load_config_file(file);
    testing::internal::GetCapturedStderr();
    expect_every_member(config);
    // The relative ca.pem is taken from the folder of the JSON file, whereas plain text leaves it
    // as written; the absolute path below is not changed.
    EXPECT_EQ(config.ca_file, dir_ / "ca.pem");

    const auto absolute = write("absolute.json", R"({"caFile": "/etc/ssl/test-ca.pem"})");
    EXPECT_EQ(load_config_file(absolute).ca_file, std::filesystem::path("/etc/ssl/test-ca.pem"));
}

TEST_F(DevNetworkTest, MissingMembersKeepTheBuiltInValues) {
    const auto empty = config_from_text("{}");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, built_in_config());

    const auto only_mirrors = config_from_text(R"({"allowLoopbackMirrors": true})");
    ASSERT_TRUE(only_mirrors.has_value());
    NetworkConfig expected = built_in_config();
    expected.allow_loopback_mirrors = true;
    EXPECT_EQ(*only_mirrors, expected);
}

// One bad member refuses the whole text, and the error names that member. Empty text is malformed,
// unlike {}, and a null member is a wrong type rather than a missing one. Environment keys are
// matched exactly, so Production with a capital is unknown.
TEST_F(DevNetworkTest, MalformedOverridesAreRefused) {
    const std::pair<std::string, std::string> cases[] = {
        {"{", "not valid JSON"},
        {"", "not valid JSON"},
        {"[]", "the file must hold a JSON object"},
        {R"({"connectTo": "a:1:b:2"})", "`connectTo` must be a list of strings"},
        {R"({"connectTo": [1]})", "`connectTo` must be a list of strings"},
        {R"({"caFile": 5})", "`caFile` must be a string"},
        {R"({"resolve": ["127.0.0.1"]})", "`resolve` must map host names to lists of addresses"},
        {R"({"allowLoopbackMirrors": "yes"})", "`allowLoopbackMirrors` must be true or false"},
        {R"({"gameDomain": null})", "`gameDomain` must be a string"},
        {R"({"portalHosts": {"Production": "x"}})", "`portalHosts`: unknown variant `Production`, expected "
                                                    "one of `production`, `stablebuild`, `bigfeature`, "
                                                    "`dailybuild`, `splitdings`"},
        {R"({"mirrorHosts": [true]})", "`mirrorHosts` must be a list of strings"},
    };
    for (const auto& [text, reason] : cases) {
        const auto config = config_from_text(text);
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_EQ(config.error(), reason) << text;
    }
}

// The flag tells whether the address is kept. Kept ones have a literal loopback address, IPv6 in
// brackets, a port from 1 to 65535 and at most a closing slash: 65535 stays, 0 and 65536 go.
// localhost goes too, being a name and not an address.
TEST_F(DevNetworkTest, TheWebProxyMustBeAPlainHttpProxyOnALoopbackAddress) {
    const std::pair<std::string, bool> cases[] = {
        {"http://127.0.0.1:8080", true},
        {"http://127.9.8.7:1/", true},
        {"http://[::1]:65535", true},
        {"http://10.0.0.1:3128", false},
        {"http://localhost:3128", false},
        {"http://proxy.example:3128", false},
        {"https://127.0.0.1:3128", false},
        {"socks5://127.0.0.1:1080", false},
        {"http://127.0.0.1", false},
        {"http://127.0.0.1:", false},
        {"http://127.0.0.1:0", false},
        {"http://127.0.0.1:65536", false},
        {"http://user@127.0.0.1:3128", false},
        {"http://127.0.0.1:3128/path", false},
        {"http://::1:3128", false},
        {"http://[127.0.0.1]:3128", false},
        {"", false},
    };
    for (const auto& [uri, kept] : cases) {
        testing::internal::CaptureStderr();
        const auto config = config_from_json(nlohmann::json{{"webProxy", uri}});
        const std::string warnings = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(config.has_value()) << uri;
        // A string that fails the rules is dropped with one warning and the parse still succeeds;
        // the empty string warns as well. A value of another type, as below, is an error instead.
        EXPECT_EQ(config->web_proxy, kept ? uri : "") << uri;
        EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), kept ? 0 : 1) << uri << warnings;
    }
    const auto wrong = config_from_text(R"({"webProxy": 3128})");
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), "`webProxy` must be a string");
}

// The third file holds valid JSON with a wrong type and a good gameDomain; other.test must not get
// through, since a refused file contributes nothing.
TEST_F(DevNetworkTest, UnreadableOrMalformedFileGivesBuiltInValuesAndOneLine) {
    const std::filesystem::path files[] = {
        dir_ / "missing.json", write("broken.json", R"({"connectTo": [)"),
        write("wrong-type.json", R"({"resolve": 1, "gameDomain": "other.test"})"),
        dir_, // a folder
    };
    for (const auto& file : files) {
        testing::internal::CaptureStderr();
        const NetworkConfig config = load_config_file(file);
        const std::string warning = testing::internal::GetCapturedStderr();
        EXPECT_EQ(config, built_in_config()) << file;
        EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
        // rfind with start 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(warning.rfind("TOVRIN_DEV_NETWORK: ", 0), 0u) << warning;
        EXPECT_NE(warning.find(file.string()), std::string::npos) << warning;
    }
}

TEST_F(DevNetworkTest, TheVariableNamesTheFile) {
    const auto file = write("network.json", R"({"gameDomain": "env.test"})");
    ASSERT_EQ(setenv(kVariable, file.c_str(), 1), 0);
    EXPECT_EQ(config_from_environment().game_domain, "env.test");
    // A variable that is set but empty counts as unset.
    ASSERT_EQ(setenv(kVariable, "", 1), 0);
    EXPECT_EQ(config_from_environment(), built_in_config());
    ASSERT_EQ(unsetenv(kVariable), 0);
    EXPECT_EQ(config_from_environment(), built_in_config());
}

TEST_F(DevNetworkTest, InstalledValuesAreInEffectAndOldReferencesStayValid) {
    const auto config = config_from_text(R"({"gameDomain": "first.test"})");
    ASSERT_TRUE(config.has_value());
    install_network_config_for_tests(*config);
    // Keeps a reference across the next installation: first must still read first.test after
    // second.test is in effect, so installing may not overwrite or free the earlier configuration.
    const NetworkConfig& first = network_config();
    EXPECT_EQ(first.game_domain, "first.test");
    EXPECT_EQ(tovrin_core::env::portal_host(Environment::Production), "www.first.test");

    NetworkConfig second = built_in_config();
    second.game_domain = "second.test";
    install_network_config_for_tests(second);
    EXPECT_EQ(network_config().game_domain, "second.test");
    EXPECT_EQ(first.game_domain, "first.test");
}

} // namespace
