/*
 * Checks that each environment's index, wire name, variant name, host and doc text agree, and that
 * names read back from plain strings and from JSON. Portal hosts and doc texts depend on the
 * installed network configuration, so the fixture installs the built-in one before and after each
 * test. Failed reads are checked by their full error text, and an unknown name gives the same text
 * through either reader.
 */
#include "core/env/env.hpp"

#include "core/dev_network/dev_network.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_core::env;
namespace dev_network = tovrin_core::dev_network;

// Starts with the backtick that closes the quoted name, so the tests put the opening words, a
// backtick and the rejected text before it.
constexpr std::string_view kUnknownTail =
    "`, expected one of `production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`";

class EnvTest : public testing::Test {
  protected:
    void SetUp() override { dev_network::install_network_config_for_tests(dev_network::built_in_config()); }
    void TearDown() override {
        dev_network::install_network_config_for_tests(dev_network::built_in_config());
    }
};

TEST_F(EnvTest, WireNamesInIndexOrderReadBack) {
    const std::string_view names[] = {"production", "stablebuild", "bigfeature", "dailybuild", "splitdings"};
    const std::string_view variants[] = {"Production", "Stablebuild", "Bigfeature", "Dailybuild",
                                         "Splitdings"};
    // The arrays above follow index order: position 2 must be bigfeature in both of them, in
    // all_environments and in index().
    for (std::size_t i = 0; i < all_environments.size(); ++i) {
        const Environment env = all_environments[i];
        EXPECT_EQ(index(env), i);
        EXPECT_EQ(name(env), names[i]);
        EXPECT_EQ(environment_name_string(env), names[i]);
        EXPECT_EQ(variant_name(env), variants[i]);
        EXPECT_EQ(environment_from_name(names[i]), env);
    }
    EXPECT_LT(Environment::Production, Environment::Splitdings);
}

// Matching is exact: other case, surrounding blanks and shortened names are refused, and the empty
// text is quoted as an empty name in the error.
TEST_F(EnvTest, OnlyTheExactWireNamesAreEnvironments) {
    for (const std::string_view text :
         {"Production", " production", "production ", "prod", "", "PRODUCTION", "stable build"}) {
        const auto env = environment_from_name(text);
        ASSERT_FALSE(env.has_value()) << text;
        EXPECT_EQ(env.error(), "unknown variant `" + std::string(text) + std::string(kUnknownTail));
    }
}

TEST_F(EnvTest, BuiltInPortalHostsAndDocs) {
    EXPECT_EQ(portal_host(Environment::Production), "www.drakensang.com");
    EXPECT_EQ(portal_host(Environment::Stablebuild), "stablebuild.drakensang.com");
    EXPECT_EQ(portal_host(Environment::Bigfeature), "bigfeature.drakensang.com");
    EXPECT_EQ(portal_host(Environment::Dailybuild), "dailybuild.drakensang.com");
    EXPECT_EQ(portal_host(Environment::Splitdings), "splitdings.drakensang.com");

    // The doc texts begin with a space, which is part of the expected value.
    EXPECT_EQ(kEnvironmentTable.doc(), " A Drakensang Online environment.");
    EXPECT_EQ(kEnvironmentTable.module_path(), "tovrin_core::env");
    EXPECT_EQ(variant_doc(Environment::Production), " The live game, `www.drakensang.com`.");
    EXPECT_EQ(variant_doc(Environment::Stablebuild), " The stable test build, `stablebuild.drakensang.com`.");
    EXPECT_EQ(variant_doc(Environment::Bigfeature), " The feature test build, `bigfeature.drakensang.com`.");
    EXPECT_EQ(variant_doc(Environment::Dailybuild), " The daily build, `dailybuild.drakensang.com`.");
    EXPECT_EQ(variant_doc(Environment::Splitdings), " The split test build, `splitdings.drakensang.com`.");
}

// Shows the three sources of a host: www before gameDomain for production, the environment's name
// before it for bigfeature, and daily.local taken whole from portalHosts.
TEST_F(EnvTest, OverriddenPortalHostsReplaceTheBuiltInOnes) {
    auto config = dev_network::config_from_text(R"({"gameDomain": "game.test",
        "portalHosts": {"dailybuild": "daily.local"}})");
    ASSERT_TRUE(config.has_value()) << config.error();
    dev_network::install_network_config_for_tests(*config);
    EXPECT_EQ(portal_host(Environment::Production), "www.game.test");
    EXPECT_EQ(portal_host(Environment::Bigfeature), "bigfeature.game.test");
    EXPECT_EQ(portal_host(Environment::Dailybuild), "daily.local");
    // The doc text names the host in effect, so it changes with the override.
    EXPECT_EQ(variant_doc(Environment::Dailybuild), " The daily build, `daily.local`.");
}

TEST_F(EnvTest, JsonWritesAndReadsTheWireName) {
    for (const Environment env : all_environments) {
        const nlohmann::json json = env;
        EXPECT_EQ(json, nlohmann::json(std::string(name(env))));
        EXPECT_EQ(environment_from_json(json), env);
        // ordered_json is a separate type from json, so the reader has to accept both.
        const nlohmann::ordered_json ordered = env;
        EXPECT_EQ(environment_from_json(ordered), env);
    }
    EXPECT_EQ(nlohmann::json({{"env", Environment::Bigfeature}}).dump(), R"({"env":"bigfeature"})");
}

// The message quotes the value of a string, integer or boolean, but names just the kind for null,
// a list or an object.
TEST_F(EnvTest, JsonReaderErrors) {
    const std::pair<nlohmann::json, std::string> cases[] = {
        {"Production", "unknown variant `Production" + std::string(kUnknownTail)},
        {5, "invalid type: integer `5`, expected a string"},
        {true, "invalid type: boolean `true`, expected a string"},
        {nullptr, "invalid type: null, expected a string"},
        {nlohmann::json::array({"production"}), "invalid type: sequence, expected a string"},
        {nlohmann::json::object({{"production", nullptr}}), "invalid type: map, expected a string"},
    };
    for (const auto& [json, expected] : cases) {
        const auto env = environment_from_json(json);
        ASSERT_FALSE(env.has_value()) << json.dump();
        EXPECT_EQ(env.error(), expected);
    }
}

} // namespace
