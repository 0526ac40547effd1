#include "tools/world/world.hpp"

#include "core/dev_network/dev_network.hpp"
#include "net/net_error.hpp"
#include "tests/support/connect_proxy.hpp"
#include "tests/support/content_portal.hpp"
#include "tests/support/fake_portal.hpp"
#include "tests/support/https_server.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/udp_responder.hpp"
#include "tests/support/update_site.hpp"
#include "tools/world/port_listeners.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

namespace tovrin_tools::world {

namespace stdfs = std::filesystem;
using tovrin_test::HttpsServer;
using tovrin_test::Reply;

namespace {

// The loopback addresses that stand for the hosts: the mirrors must resolve to different addresses, or
// the ranking keeps only the first of them; each world's game server gets an address of its own.
constexpr std::string_view kPortalAddress = "127.0.0.1";
// The worlds' addresses lie in a block of their own: the tests bind port 443 of a few 127.0.0.x addresses.
constexpr std::string_view kWorldAddresses = "127.0.77.";
constexpr int kFirstWorldAddress = 1;
constexpr std::size_t kMirrors = 4;
// The offline ping's answer: "open connection reply 1".
constexpr std::uint8_t kPingAnswer = 0x06;
// The port the launcher times connections to when it estimates a world's ping.
constexpr std::uint16_t kPingPort = 443;
// The account id of the generated welcome pages.
constexpr std::string_view kAccountId = "48151623";

std::string domain() {
    return tovrin_core::dev_network::built_in_config().game_domain;
}

// The captcha script comes from the host of the portal that asks for a captcha, the host of the captcha
// page itself: the captcha window trusts the world's CA for the hosts of the pages it opens, not for
// another host a page loads a script from.
std::string captcha_script_url() {
    return "https://" + std::string(tovrin_core::env::portal_host(Environment::Stablebuild)) +
           "/1/api.js?render=explicit&onload=tovrinCaptcha";
}

// The mirror hosts: the content host that the launcher page names, then the fixed list's world hosts.
std::vector<std::string> mirror_hosts() {
    std::vector<std::string> hosts{std::string(tovrin_test::kContentHost)};
    for (std::size_t i = 1; i < kMirrors; ++i) {
        hosts.push_back(fmt::format("mirror{}.{}", i, domain()));
    }
    return hosts;
}

std::string read_source_file(const std::string& relative) {
    std::ifstream in(stdfs::path(TOVRIN_SOURCE_DIR) / relative, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + relative);
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stand-in of the captcha service's script: one button that passes the captcha (pressed by the script
// itself when it solves itself), then the page's onload callback named in the script's own address.
constexpr std::string_view kCaptchaScript = R"js((function () {
  var token = @TOKEN@;
  var solvesItself = @SOLVES@;
  window.hcaptcha = {
    render: function (element, options) {
      var button = document.createElement("button");
      button.id = "tovrin-world-captcha";
      button.textContent = "I am not a robot";
      button.style.cssText = "font:16px sans-serif;padding:12px 20px";
      button.addEventListener("click", function () { options.callback(token); });
      element.replaceChildren(button);
      if (solvesItself) {
        setTimeout(function () { button.click(); }, 300);
      }
      return 0;
    }
  };
  var src = document.currentScript ? document.currentScript.src : "";
  var match = /[?&]onload=([A-Za-z_$][\w$]*)/.exec(src);
  if (match && typeof window[match[1]] === "function") {
    window[match[1]]();
  }
})();
)js";

std::string captcha_script(Captcha captcha) {
    std::string script(kCaptchaScript);
    const auto fill = [&script](std::string_view mark, const std::string& value) {
        script.replace(script.find(mark), mark.size(), value);
    };
    fill("@TOKEN@", nlohmann::json(std::string(kCaptchaToken)).dump());
    fill("@SOLVES@", captcha == Captcha::SolvesItself ? "true" : "false");
    return script;
}

// The proxy's routes from the network file's "connectTo" entries ("HOST:PORT:ADDR:PORT"): "HOST:PORT" to
// the local port. The catch-all entry (no host) has no route: the proxy refuses what the world does not
// serve.
std::map<std::string, std::uint16_t> tunnels_of(const nlohmann::ordered_json& connect_to) {
    std::map<std::string, std::uint16_t> tunnels;
    for (const auto& entry : connect_to) {
        const std::string text = entry.get<std::string>();
        const auto port_at = text.find(':');
        const auto address_at = text.find(':', port_at + 1);
        if (port_at == 0 || address_at == std::string::npos) {
            continue;
        }
        tunnels.emplace(text.substr(0, address_at),
                        static_cast<std::uint16_t>(std::stoul(text.substr(text.rfind(':') + 1))));
    }
    return tunnels;
}

void write_whole(const stdfs::path& file, const std::string& text) {
    const stdfs::path part = file.string() + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            throw std::runtime_error("cannot write " + part.string());
        }
    }
    stdfs::rename(part, file);
}

} // namespace

std::vector<DemoAccount> demo_accounts() {
    return {
        {Environment::Production, "Hero", "hero-pass"},
        {Environment::Production, "Sidekick", "sidekick-pass"},
        {Environment::Stablebuild, "Warden", "warden-pass", true},
        {Environment::Bigfeature, "Tinker", "tinker-pass"},
        {Environment::Dailybuild, "Scout", "scout-pass"},
        {Environment::Splitdings, "Splitter", "splitter-pass"},
    };
}

tovrin_test::WorldSpec content_spec() {
    return {.seed = 23,
            .required_bundles = 3,
            .optional_bundles = 4,
            .files_per_bundle = 4,
            .loose_dirs = 2,
            .loose_per_dir = 12,
            .covered_per_dir = 2,
            .file_size = 2000};
}

std::vector<DemoWorld> demo_worlds(Environment env) {
    std::vector<DemoWorld> worlds;
    int address = kFirstWorldAddress;
    for (const auto e : tovrin_core::env::all_environments) {
        const std::string wire(tovrin_core::env::name(e));
        const std::vector<std::pair<std::string, std::string>> named =
            e == Environment::Production
                ? std::vector<std::pair<std::string, std::string>>{{"eu1", "Europe 1"},
                                                                   {"eu2", "Europe 2"},
                                                                   {"us1", "America 1"}}
                : std::vector<std::pair<std::string, std::string>>{{wire + "-1", "Test 1"},
                                                                   {wire + "-2", "Test 2"}};
        for (const auto& [label, name] : named) {
            const std::string at = fmt::format("{}{}", kWorldAddresses, address++);
            if (e == env) {
                worlds.push_back({label + "." + domain(), name, at});
            }
        }
    }
    return worlds;
}

struct LocalWorld::Servers {
    tovrin_test::GameWorld content{content_spec()};
    std::string client = read_source_file("tests/fixtures/stand_in_client.sh");
    std::string client_packed = tovrin_test::pack_client(client);
    std::vector<std::unique_ptr<tovrin_test::FakePortal>> portals; // by environment index
    std::vector<std::unique_ptr<HttpsServer>> mirrors;             // in `mirror_hosts()` order
    HttpsServer extras;                                            // the update endpoint
    std::string captcha_js;                                        // served by every portal
    std::unique_ptr<tovrin_test::UpdateSite> update;
    std::vector<std::unique_ptr<tovrin_test::UdpResponder>> game_servers;
    std::map<std::string, std::string> game_server_of; // world host -> "address:port"
    std::unique_ptr<PortListeners> ping_ports;         // port 443 of the worlds' addresses
    std::unique_ptr<tovrin_test::ConnectProxy> web_proxy;
    std::atomic<std::uint64_t> plays{0};

    // The play page of a world host: a fresh game session on the world's game server.
    std::string play_page(const std::string& host) {
        const std::uint64_t n = ++plays;
        const auto server = game_server_of.find(host);
        return tovrin_test::play_page_with(fmt::format(
            "-sid {:08x}-0000-4000-8000-{:012x} -rootkey {} -rooturl httpnz://{}/cdndata -ip {} -accid {} "
            "-instanceid {} -language en",
            static_cast<std::uint32_t>(n), n, tovrin_net::md5_display(content.root_key()),
            tovrin_test::kContentHost,
            server == game_server_of.end() ? std::string("127.0.0.1:1") : server->second, kAccountId, n));
    }

    void start_portal(Environment env, const std::vector<DemoAccount>& accounts) {
        auto portal = std::make_unique<tovrin_test::FakePortal>();
        const std::string host(tovrin_core::env::portal_host(env));
        portal->serve_as(host);
        portal->land_on("https://" + host + "/en/launcher/welcome");
        for (const auto& account : accounts) {
            if (account.env == env) {
                portal->add_account(account.user, account.password);
                if (account.captcha) {
                    portal->require_captcha(std::string(kCaptchaToken));
                }
            }
        }
        std::vector<tovrin_test::FakeWorld> listed;
        for (const auto& w : demo_worlds(env)) {
            listed.push_back({w.host, w.name, listed.empty()});
            auto& responder = game_servers.emplace_back(
                std::make_unique<tovrin_test::UdpResponder>(w.address, kPingAnswer));
            game_server_of[w.host] = responder->address_text();
        }
        portal->set_worlds(std::move(listed));
        portal->on_page("play", [this](const tovrin_test::RecordedRequest& request, bool signed_in) {
            if (!signed_in) {
                return Reply::text(tovrin_test::portal_fixture("launcher.html"), "text/html; charset=utf-8");
            }
            const std::string host = request.host.substr(0, request.host.find(':'));
            return Reply::text(play_page(host), "text/html; charset=utf-8");
        });
        auto& server = portal->server();
        server.on("/1/api.js", Reply::text(captcha_js, "text/javascript"));
        server.on("/cdndata/__root.txt",
                  Reply::text(" " + tovrin_net::md5_display(content.root_key()) + "\n"));
        server.on("/applet/gamemanifest.xml",
                  Reply::text(tovrin_test::game_manifest(content, client_packed), "text/xml"));
        portals.push_back(std::move(portal));
    }

    void start_mirrors(const Faults& faults) {
        const FaultPlan plan(faults);
        const std::string root_table =
            "/cdndata/__toc." + tovrin_net::md5_display(content.root_key()) + ".nz";
        // The ranking fetches the root table once per mirror: a fault there would only drop the mirror
        // before the run that the faults are meant to test.
        const Spared spared = [root_table](const std::string& path) { return path == root_table; };
        for (std::size_t i = 0; i < kMirrors; ++i) {
            auto mirror = std::make_unique<HttpsServer>();
            const std::string archive = tovrin_test::client_remote(client_packed);
            mirror->otherwise(plan.wrap(
                [archive, packed = client_packed,
                 honest = content.handler()](const tovrin_test::RecordedRequest& request) {
                    return request.path == archive ? Reply::bytes(packed) : honest(request);
                },
                spared));
            mirrors.push_back(std::move(mirror));
        }
    }

    [[nodiscard]] nlohmann::ordered_json network(const stdfs::path& ca_file) const {
        nlohmann::ordered_json connect_to = nlohmann::ordered_json::array();
        nlohmann::ordered_json resolve = nlohmann::ordered_json::object();
        nlohmann::ordered_json portal_hosts = nlohmann::ordered_json::object();
        const auto hosts = mirror_hosts();
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            connect_to.push_back(mirrors[i]->connect_to(hosts[i]));
            resolve[hosts[i]] = {fmt::format("127.0.0.{}", i + 1)};
        }
        for (const auto env : tovrin_core::env::all_environments) {
            const auto& portal = portals[tovrin_core::env::index(env)];
            const std::string host(tovrin_core::env::portal_host(env));
            connect_to.push_back(portal->server().connect_to(host));
            // The ranking looks the portal hosts up as well: they share the content host's address, so it
            // keeps one server for them.
            resolve[host] = {std::string(kPortalAddress)};
            portal_hosts[std::string(tovrin_core::env::name(env))] = host;
            for (const auto& w : demo_worlds(env)) {
                connect_to.push_back(portal->server().connect_to(w.host));
                resolve[w.host] = {w.address};
            }
        }
        const std::string_view endpoint = tovrin_test::UpdateSite::kEndpoint;
        const auto host_at = endpoint.find("://") + 3;
        const std::string update_host(endpoint.substr(host_at, endpoint.find('/', host_at) - host_at));
        connect_to.push_back(extras.connect_to(update_host));
        // Any other host goes to a closed loopback port: nothing leaves the machine.
        connect_to.push_back("::127.0.0.1:1");
        nlohmann::ordered_json mirror_list = nlohmann::ordered_json::array();
        for (std::size_t i = 1; i < hosts.size(); ++i) {
            mirror_list.push_back(hosts[i]);
        }
        return {{"connectTo", connect_to},
                {"caFile", ca_file.string()},
                {"resolve", resolve},
                {"allowLoopbackMirrors", true},
                {"gameDomain", domain()},
                {"portalHosts", portal_hosts},
                {"mirrorHosts", mirror_list},
                {"updateEndpoint", tovrin_test::UpdateSite::kEndpoint},
                {"updatePublicKey", update->keys.encoded_public_key()},
                {"captchaScriptUrl", captcha_script_url()}};
    }
};

LocalWorld::LocalWorld(stdfs::path folder, const Faults& faults, Captcha captcha)
    : folder_(std::move(folder)), servers_(std::make_unique<Servers>()) {
    auto& s = *servers_;
    s.captcha_js = captcha_script(captcha);
    const auto accounts = demo_accounts();
    for (const auto env : tovrin_core::env::all_environments) {
        s.start_portal(env, accounts);
    }
    s.start_mirrors(faults);
    std::vector<std::string> world_addresses;
    for (const auto env : tovrin_core::env::all_environments) {
        for (const auto& w : demo_worlds(env)) {
            world_addresses.push_back(w.address);
        }
    }
    s.ping_ports = std::make_unique<PortListeners>(world_addresses, kPingPort);
    s.update = std::make_unique<tovrin_test::UpdateSite>(s.extras, folder_ / "installer-ran");
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    s.update->publish_signed(std::string(kNewerVersion),
                             fmt::format("timestamp:{}\tfile:{}\tversion:{}", now.count(),
                                         tovrin_test::UpdateSite::kInstallerName, kNewerVersion));

    const stdfs::path ca_file = folder_ / "ca.pem";
    write_whole(ca_file, tovrin_test::TestCa::shared().ca_pem());
    auto network = s.network(ca_file);
    s.web_proxy = std::make_unique<tovrin_test::ConnectProxy>(
        [tunnels =
             tunnels_of(network["connectTo"])](const std::string& target) -> std::optional<std::uint16_t> {
            const auto it = tunnels.find(target);
            return it == tunnels.end() ? std::nullopt : std::optional(it->second);
        });
    network["webProxy"] = s.web_proxy->url();
    write_whole(network_file(), network.dump(2) + "\n");
}

LocalWorld::~LocalWorld() = default;

bool LocalWorld::estimates_pings() const {
    return !servers_->ping_ports->listening().empty();
}

const tovrin_test::GameWorld& LocalWorld::content() const {
    return servers_->content;
}

} // namespace tovrin_tools::world
