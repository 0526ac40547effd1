// The local game world as a whole: tovrin-world started as its own process, and the launcher's back end
// (tovrin-headless, and the portal and ping code in this process) pointed at it through the network file it
// writes.
#include "core/dev_network/dev_network.hpp"
#include "launcher/settings/settings.hpp"
#include "net/ping/ping.hpp"
#include "net/portal/game_session.hpp"
#include "net/portal/login.hpp"
#include "tests/support/announcing_process.hpp"
#include "tests/support/headless_run.hpp"
#include "tests/support/source_dir.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/world/world.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
namespace rt = tovrin_core::runtime;
using namespace tovrin_tools::world;
using tovrin_core::dev_network::NetworkConfig;
using tovrin_launcher::dto::Scope;
using tovrin_net::NetError;
using tovrin_test::TempDir;

// tovrin-world in its folder `home`/"world", started with the options; stopped (SIGTERM, then waited for)
// when `process` goes.
struct RunningWorld {
    std::unique_ptr<tovrin_test::AnnouncingProcess> process;
    stdfs::path folder;
    std::optional<stdfs::path> network_file;
};

RunningWorld start_world(const TempDir& home, std::vector<std::string> options = {}) {
    RunningWorld world;
    world.folder = home / "world";
    const char* program = std::getenv("TOVRIN_WORLD");
    if (program == nullptr) {
        ADD_FAILURE() << "TOVRIN_WORLD is not set";
        return world;
    }
    std::vector<std::string> args{"--dir", world.folder.string(), "--ready-fd", "{fd}"};
    args.insert(args.end(), options.begin(), options.end());
    world.process = std::make_unique<tovrin_test::AnnouncingProcess>(program, std::move(args));
    if (world.process->line()) {
        world.network_file = *world.process->line();
    }
    return world;
}

// Settings that make the preparation fetch everything, into `home`/"games".
void write_complete_settings(const TempDir& home) {
    auto settings = tovrin_launcher::settings::default_settings();
    settings.content_root = (home / "games").string();
    settings.scope = Scope::Complete;
    tovrin_launcher::settings::FileState file_state;
    ASSERT_TRUE(tovrin_launcher::settings::write_settings(home / "config", settings, file_state));
}

std::string last_stage(const tovrin_test::HeadlessRun& run) {
    const auto last = std::find_if(run.events.rbegin(), run.events.rend(),
                                   [](const auto& e) { return e["event"] == "prep"; });
    return last == run.events.rend() ? std::string()
                                     : (*last)["payload"]["stage"].template get<std::string>();
}

// The production cache holds exactly what the world serves for the scope, every file with the bytes the
// world meant (nothing damaged under a final name, nothing left over), and the stand-in game client.
void expect_cache_matches_world(const TempDir& home) {
    const tovrin_test::GameWorld world(content_spec());
    const stdfs::path cache = home / "games" / "production" / "DSOClient";
    auto names = tovrin_test::folder_names(cache);
    names.erase("bundles");
    std::erase_if(names, [](const std::string& n) { return n.starts_with("dlcache"); });
    const auto expected = world.cache_names(Scope::Complete);
    EXPECT_EQ(names, expected);
    for (const auto* files :
         {&world.tables(), &world.required_bundles(), &world.optional_bundles(), &world.loose_files()}) {
        for (const auto& file : *files) {
            if (expected.contains(file.cache_name())) {
                EXPECT_EQ(tovrin_net::md5_digest(tovrin_test::read_file(cache / file.cache_name())),
                          file.stored_md5)
                    << file.path;
            }
        }
    }
    EXPECT_EQ(tovrin_test::read_file(cache / "dlcache" / "dro_client64.exe"),
              tovrin_test::read_file(tovrin_test::source_dir() / "tests/fixtures/stand_in_client.sh"));
}

// A first preparation of everything, by the back end as a whole process, ends ready with the world's content.
void expect_prepared_from_world(const TempDir& home, const stdfs::path& network_file) {
    write_complete_settings(home);
    const auto ready = tovrin_test::run_back_end(home, "", network_file, "--until-ready");
    EXPECT_EQ(ready.status, 0);
    EXPECT_EQ(last_stage(ready), "ready");
    expect_cache_matches_world(home);
}

bool is_loopback(const std::string& address) {
    return address.starts_with("127.") || address == "::1" || address == "[::1]";
}

TEST(LocalWorld, WritesANetworkFileThatKeepsEverythingOnLoopback) {
    TempDir home;
    auto world = start_world(home);
    ASSERT_TRUE(world.network_file);
    EXPECT_EQ(*world.network_file, world.folder / std::string(kNetworkFile));
    const auto json = nlohmann::json::parse(tovrin_test::read_file(*world.network_file));
    for (const char* member :
         {"connectTo", "caFile", "resolve", "allowLoopbackMirrors", "gameDomain", "portalHosts",
          "mirrorHosts", "updateEndpoint", "updatePublicKey", "captchaScriptUrl", "webProxy"}) {
        EXPECT_TRUE(json.contains(member)) << member;
    }
    // "HOST:PORT:ADDR:PORT": every connection goes to a loopback address.
    for (const auto& entry : json["connectTo"]) {
        const std::string text = entry.get<std::string>();
        const auto first = text.find(':');
        const auto second = text.find(':', first + 1);
        const std::string address = text.substr(second + 1, text.rfind(':') - second - 1);
        EXPECT_TRUE(is_loopback(address)) << text;
    }
    for (const auto& [host, addresses] : json["resolve"].items()) {
        for (const auto& address : addresses) {
            EXPECT_TRUE(is_loopback(address.get<std::string>())) << host;
        }
    }
    // The launcher reads it whole, with the world's CA.
    const auto config = tovrin_core::dev_network::config_from_json(json);
    ASSERT_TRUE(config) << config.error();
    EXPECT_TRUE(config->allow_loopback_mirrors);
    EXPECT_EQ(config->resolve.size(), json["resolve"].size());
    ASSERT_TRUE(config->ca_file);
    EXPECT_TRUE(stdfs::exists(*config->ca_file));

    // Stopped, it takes its folder with it.
    world.process.reset();
    EXPECT_FALSE(stdfs::exists(world.folder));
}

// What a fetch through a proxy got: the body, or the proxy's answer to the CONNECT when it refused.
struct ProxiedFetch {
    CURLcode code = CURLE_OK;
    long connect_status = 0;
    std::string body;
};

// `ca_file` is trusted besides the system's certificate authorities, when given.
ProxiedFetch fetch_through(const std::string& proxy, const std::string& url,
                           const std::optional<stdfs::path>& ca_file) {
    ProxiedFetch fetch;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
    if (ca_file) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file->c_str());
    }
    // The web view asks for a tunnel whatever the scheme's port.
    curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L); // a hang guard only
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &fetch.body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* out) {
            static_cast<std::string*>(out)->append(data, n);
            return n;
        });
    fetch.code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_HTTP_CONNECTCODE, &fetch.connect_status);
    curl_easy_cleanup(curl);
    return fetch;
}

TEST(LocalWorld, ItsWebProxyTunnelsToTheWorldsHostsOnlyAndCertificatesStillHold) {
    TempDir home;
    auto world = start_world(home);
    ASSERT_TRUE(world.network_file);
    const auto config =
        tovrin_core::dev_network::config_from_text(tovrin_test::read_file(*world.network_file));
    ASSERT_TRUE(config) << config.error();
    // Kept by the launcher's reading: a plain proxy on a loopback address.
    ASSERT_TRUE(config->web_proxy.starts_with("http://127.0.0.1:")) << config->web_proxy;
    ASSERT_TRUE(config->ca_file);

    const tovrin_test::GameWorld content(content_spec());
    const std::string root = " " + tovrin_net::md5_display(content.root_key()) + "\n";
    struct Case {
        std::string url;
        std::string body; // empty: refused
    };
    const Case cases[] = {
        {"https://" + config->portal_hosts[0] + "/cdndata/__root.txt", root},
        {"https://" + config->portal_hosts[1] + "/cdndata/__root.txt", root},
        {config->captcha_script_url, "window.hcaptcha"},
        {"https://example.com/", ""},
        {"https://" + config->portal_hosts[0] + ":8443/cdndata/__root.txt", ""},
        {"https://127.0.0.1:1/", ""},
    };
    for (const auto& c : cases) {
        const auto fetch = fetch_through(config->web_proxy, c.url, *config->ca_file);
        if (c.body.empty()) {
            EXPECT_NE(fetch.code, CURLE_OK) << c.url;
            EXPECT_EQ(fetch.connect_status, 403) << c.url;
        } else {
            ASSERT_EQ(fetch.code, CURLE_OK) << c.url << ": " << curl_easy_strerror(fetch.code);
            EXPECT_NE(fetch.body.find(c.body), std::string::npos) << c.url << ": " << fetch.body;
        }
    }
    // Without the world's CA the certificate is refused: the proxy tunnels, it does not vouch.
    const auto untrusted = fetch_through(config->web_proxy, cases[0].url, std::nullopt);
    EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
}

TEST(LocalWorld, TheLauncherPreparesAgainstItAndFindsTheNewerVersion) {
    TempDir home;
    auto world = start_world(home);
    ASSERT_TRUE(world.network_file);
    expect_prepared_from_world(home, *world.network_file);

    const auto script = tovrin_test::run_back_end(home, "{\"cmd\":\"check_update\"}\n", *world.network_file);
    ASSERT_EQ(script.answers.size(), 1u);
    EXPECT_EQ(script.answers[0].dump(), "{\"ok\":\"" + std::string(kNewerVersion) + "\"}");
}

// The portal side through the launcher's own portal and ping code: every demo account signs in on its
// environment's portal (the captcha one with the world's captcha token), sees its worlds, and a play page
// names a game server that answers the ping.
class WorldPortalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        world_ = start_world(home_);
        ASSERT_TRUE(world_.network_file);
        auto config =
            tovrin_core::dev_network::config_from_text(tovrin_test::read_file(*world_.network_file));
        ASSERT_TRUE(config) << config.error();
        config_ = std::make_unique<NetworkConfig>(*config);
        // The portal hosts and the game's domain are read from the settings in effect.
        tovrin_core::dev_network::install_network_config_for_tests(*config_);
        services_ =
            std::make_unique<tovrin_net::services::Services>(tovrin_net::services::services_for(*config_));
    }
    void TearDown() override {
        tovrin_core::dev_network::install_network_config_for_tests(
            tovrin_core::dev_network::built_in_config());
    }

    std::expected<tovrin_net::portal::PortalSession, NetError>
    sign_in(const DemoAccount& account, std::string_view password, std::optional<std::string> token) {
        auto portal = tovrin_net::http::build_portal_client(rt_.executor(), account.env,
                                                            tovrin_core::portal::Lang::En, *services_);
        if (!portal) {
            return std::unexpected(portal.error());
        }
        auto page = rt::block_on(rt_.executor(), tovrin_net::portal::fetch_launcher_page(*portal, *services_))
                        .value();
        if (!page) {
            return std::unexpected(page.error());
        }
        EXPECT_EQ(page->cdn_host, "dl.drakensang.com");
        return rt::block_on(rt_.executor(), tovrin_net::portal::portal_login(
                                                *portal, page->form, account.user, std::string(password),
                                                std::move(token), *services_))
            .value();
    }

    TempDir home_;
    RunningWorld world_;
    std::unique_ptr<NetworkConfig> config_;
    std::unique_ptr<tovrin_net::services::Services> services_;
    rt::Runtime rt_{2};
};

TEST_F(WorldPortalTest, EveryDemoAccountSignsInAndSeesItsWorlds) {
    for (const auto& account : demo_accounts()) {
        SCOPED_TRACE(account.user);
        auto refused = sign_in(account, "not-the-password",
                               account.captcha ? std::optional<std::string>(kCaptchaToken) : std::nullopt);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().is<NetError::Refused>()) << refused.error().display();
        if (account.captcha) {
            auto asked = sign_in(account, account.password, std::nullopt);
            ASSERT_FALSE(asked);
            EXPECT_TRUE(asked.error().is<NetError::Captcha>()) << asked.error().display();
        }
        auto session = sign_in(account, account.password,
                               account.captcha ? std::optional<std::string>(kCaptchaToken) : std::nullopt);
        ASSERT_TRUE(session) << session.error().display();
        EXPECT_EQ(session->host, tovrin_core::env::portal_host(account.env));
        std::vector<std::string> hosts, expected;
        for (const auto& w : session->worlds) {
            hosts.push_back(w.host);
        }
        for (const auto& w : demo_worlds(account.env)) {
            expected.push_back(w.host);
        }
        EXPECT_EQ(hosts, expected);
    }
}

TEST_F(WorldPortalTest, APlayPageNamesAGameServerThatAnswersThePing) {
    const auto account = demo_accounts().front();
    auto session = sign_in(account, account.password, std::nullopt);
    ASSERT_TRUE(session) << session.error().display();
    const auto worlds = demo_worlds(account.env);
    ASSERT_GE(worlds.size(), 2u);
    // Not the account's current world: the play opens its link first.
    const std::string host = worlds[1].host;
    auto game =
        rt::block_on(rt_.executor(), tovrin_net::portal::open_game_session(*session, host, *services_))
            .value();
    ASSERT_TRUE(game) << game.error().display();
    EXPECT_EQ(session->host, host);
    const auto ip = tovrin_net::portal::game_arg_value(game->page.args, "ip");
    ASSERT_TRUE(ip);
    EXPECT_TRUE(ip->starts_with(worlds[1].address + ":")) << *ip;

    // The played world is measured exactly at its game server; another is estimated by connections to its
    // host, which needs the world to have bound port 443 (root may).
    const std::string other = worlds[0].host;
    auto pings =
        rt::block_on(rt_.executor(), tovrin_net::ping::ping_servers({other, host}, {{host, *ip}}, *services_))
            .value();
    ASSERT_EQ(pings.size(), 2u);
    EXPECT_EQ(pings[0].host, host);
    EXPECT_TRUE(pings[0].exact);
    EXPECT_TRUE(pings[0].ms.has_value());
    EXPECT_EQ(pings[1].host, other);
    EXPECT_FALSE(pings[1].exact);
    if (::geteuid() == 0) {
        EXPECT_TRUE(pings[1].ms.has_value());
    }
}

TEST(LocalWorld, WithFaultyMirrorsTheLauncherStillEndsReadyWithTheWorldsContent) {
    TempDir home;
    // Stalls pause for a while and go on, so the run stays short. The sync gives a file six tries, so at
    // these rates a run ends with a file failed for good about once in ten thousand runs.
    auto world = start_world(home, {"--seed", "11", "--cut", "0.06", "--corrupt", "0.06", "--stall", "0.06",
                                    "--stall-ms", "1500"});
    ASSERT_TRUE(world.network_file);
    expect_prepared_from_world(home, *world.network_file);
}

} // namespace
