// The back end end to end through tovrin-headless: a script of commands in, answers and events out.
#include "launcher/settings/settings.hpp"
#include "tests/support/content_portal.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/headless_run.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/update_site.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::ordered_json;
using tovrin_test::read_file;
using tovrin_test::TempDir;
using tovrin_test::write_file;

using Run = tovrin_test::HeadlessRun;

// A network that goes nowhere but a closed loopback port.
constexpr std::string_view kNoNetwork = R"({"connectTo":["::127.0.0.1:1"]})";

// Runs tovrin-headless with a temporary home and the given network, feeds it the script and reads everything
// it printed once it ended.
Run run_headless(const TempDir& home, const std::string& script, std::string_view network = kNoNetwork,
                 std::string_view option = "") {
    write_file(home / "network.json", std::string(network));
    return tovrin_test::run_back_end(home, script, home / "network.json", option);
}

TEST(Headless, AnswersAScriptOfCommandsLineByLine) {
    TempDir home;
    const auto run = run_headless(home, R"({"cmd":"clients"}
{"cmd":"clients","args":{}}
{"cmd":"stop_client","args":{"pid":3}}

not json at all
{"cmd":"Pause"}
{"cmd":"stop_client","args":{"pid":"3"}}
{"cmd":"stop_client","args":{"pid":123456789012345678901234567890}}
{"cmd":"stop_client"}
{"cmd":17}
["clients"]
{"cmd":"sign_in","args":{"user":"a","password":null}}
{"cmd":"clients","args":[1,2]}
)");
    EXPECT_TRUE(run.unreadable.empty()) << run.unreadable.front();
    const std::vector<std::string> expected{
        R"({"ok":[]})",
        R"({"ok":[]})",
        R"({"err":{"kind":"local","message":"that game is no longer running"}})",
        R"({"rejected":"a command line is a JSON object with a \"cmd\" string"})",
        R"({"rejected":"command Pause not found"})",
        R"({"rejected":"invalid args `pid` for command `stop_client`: invalid type: string \"3\", expected u32"})",
        R"({"rejected":"invalid args `pid` for command `stop_client`: invalid type: floating point `1.2345678901234568e+29`, expected u32"})",
        R"({"rejected":"invalid args `pid` for command `stop_client`: command stop_client missing required key pid"})",
        R"({"rejected":"a command line is a JSON object with a \"cmd\" string"})",
        R"({"rejected":"a command line is a JSON object with a \"cmd\" string"})",
        R"({"rejected":"invalid args `remember` for command `sign_in`: command sign_in missing required key remember"})",
        R"({"ok":[]})",
    };
    ASSERT_EQ(run.answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(run.answers[i].dump(), expected[i]) << "answer " << i;
    }
    // Whether the preparation's first event comes before the script ends is a race; the until-ready test
    // below checks that it starts at once.
}

TEST(Headless, AccountAndGameClientCommands) {
    TempDir home;
    // Nothing here reaches the portal or the system's keyring: no account is listed, no session is open,
    // and play stops at the preparation, which cannot reach the portal.
    const auto run = run_headless(home, R"({"cmd":"accounts"}
{"cmd":"sign_out","args":{"env":"production","user":"Hero"}}
{"cmd":"sign_out","args":{"env":"live","user":"Hero"}}
{"cmd":"remove_account","args":{"env":"production"}}
{"cmd":"play","args":{"user":"Hero","world":"eu1.drakensang.com"}}
{"cmd":"play","args":{"user":"Hero"}}
{"cmd":"restart_client","args":{"pid":3}}
{"cmd":"restart_client","args":{"pid":-1}}
{"cmd":"focus_client","args":{"pid":3}}
{"cmd":"sign_in","args":{"user":"Hero","password":null,"remember":"yes"}}
)");
    // The exit status is not checked: under the sanitizers, a preparation still retrying the unreachable
    // portal when the input ends leaves its frames behind at exit.
    const std::vector<std::string> expected{
        R"({"ok":[]})",
        R"({"ok":null})",
        R"({"rejected":"invalid args `env` for command `sign_out`: unknown variant `live`, expected one of `production`, `stablebuild`, `bigfeature`, `dailybuild`, `splitdings`"})",
        R"({"rejected":"invalid args `user` for command `remove_account`: command remove_account missing required key user"})",
        R"({"err":{"kind":"notReady","message":"the game files are still being prepared"}})",
        R"({"rejected":"invalid args `world` for command `play`: command play missing required key world"})",
        R"({"err":{"kind":"local","message":"that game is no longer running"}})",
        R"({"rejected":"invalid args `pid` for command `restart_client`: invalid value: integer `-1`, expected u32"})",
        R"({"ok":false})",
        R"({"rejected":"invalid args `remember` for command `sign_in`: invalid type: string \"yes\", expected a boolean"})",
    };
    ASSERT_EQ(run.answers.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(run.answers[i].dump(), expected[i]) << "answer " << i;
    }
}

TEST(Headless, UntilReadyEndsWithTheFirstPreparation) {
    tovrin_test::ContentPortal content({.required_bundles = 2, .optional_bundles = 1, .loose_dirs = 2});
    TempDir home;
    auto settings = tovrin_launcher::settings::default_settings();
    settings.content_root = (home / "games").string();
    settings.scope = tovrin_launcher::dto::Scope::Complete;
    tovrin_launcher::settings::FileState file_state;
    ASSERT_TRUE(tovrin_launcher::settings::write_settings(home / "config", settings, file_state));

    struct Case {
        std::string name;
        std::string network;
        int status;
        std::string last_stage;
    };
    const std::vector<Case> cases{
        {"ready", content.network_overrides(), 0, "ready"},
        {"again, from the cache", content.network_overrides(), 0, "ready"},
        {"no network", std::string(kNoNetwork), 1, "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto run = run_headless(home, "", c.network, "--until-ready");
        EXPECT_EQ(run.status, c.status);
        EXPECT_TRUE(run.answers.empty());
        ASSERT_FALSE(run.events.empty());
        // The preparation starts at once for the settings' environment.
        EXPECT_EQ(run.events[0].dump(),
                  R"({"event":"prep","payload":{"env":"production","stage":"connecting","mirror":null,)"
                  R"("error":null,"canPlay":false}})");
        const auto last_prep = std::find_if(run.events.rbegin(), run.events.rend(),
                                            [](const Json& e) { return e["event"] == "prep"; });
        ASSERT_NE(last_prep, run.events.rend());
        EXPECT_EQ((*last_prep)["payload"]["stage"], c.last_stage);
    }
    // The cache holds what the scope asks for, and the game client.
    const stdfs::path cache = home / "games" / "production" / "DSOClient";
    auto names = tovrin_test::folder_names(cache);
    names.erase("bundles");
    std::erase_if(names, [](const std::string& n) { return n.starts_with("dlcache"); });
    EXPECT_EQ(names, content.world.cache_names(tovrin_launcher::dto::Scope::Complete));
    EXPECT_EQ(tovrin_test::read_file(cache / "dlcache" / "dro_client64.exe"), content.client);
}

TEST(Headless, AnUpdateInstallsAndEndsTheBackEnd) {
    TempDir home;
    tovrin_test::HttpsServer server;
    tovrin_test::UpdateSite site(server, home / "installer-ran");
    site.publish_signed("0.1.7", "timestamp:1700000000\tversion:0.1.7");
    const Json network = {{"connectTo", {server.connect_to_all()}},
                          {"caFile", tovrin_test::TestCa::shared().ca_file().string()},
                          {"updateEndpoint", tovrin_test::UpdateSite::kEndpoint},
                          {"updatePublicKey", site.keys.encoded_public_key()}};
    const auto run = run_headless(home, R"({"cmd":"check_update"}
{"cmd":"install_update"}
{"cmd":"clients"}
)",
                                  network.dump());
    // The install is never answered: the back end ends once the installer has started.
    std::string answers;
    for (const auto& answer : run.answers) {
        answers += answer.dump() + "\n";
    }
    ASSERT_EQ(run.answers.size(), 1u) << answers;
    EXPECT_EQ(run.answers[0].dump(), R"({"ok":"0.1.7"})");
    ASSERT_TRUE(tovrin_test::eventually(
        [&] { return std::filesystem::exists(site.marker()) && read_file(site.marker()).ends_with("\n"); }));
    EXPECT_EQ(
        read_file(site.marker()),
        (home / "tovrin-launcher-update" / std::string(tovrin_test::UpdateSite::kInstallerName)).string() +
            "\n/passive\n");
}

} // namespace
