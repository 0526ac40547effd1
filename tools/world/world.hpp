// The local game world: a stand-in for everything the launcher talks to, on loopback only, grown from the
// test servers. While a `LocalWorld` lives it serves
// - the five environments' portals (launcher page, login, welcome page with a world list, play page, the
//   root key and the game manifest), each with its demo accounts; the "stablebuild" portal asks for a
//   captcha, which the world's stand-in captcha script answers with `kCaptchaToken` once its button is
//   pressed (or by itself, for unattended runs);
// - four content mirrors with one generated content version (`content_spec()`) and the packed stand-in game
//   client (a script), optionally with faults (faults.hpp);
// - the launcher's update endpoint publishing version `kNewerVersion`, signed with a key made for the run;
// - a UDP game server (answering the offline ping) for each world, on 127.0.77.x, and a TCP listener on port
//   443 of the same address for the estimated ping (where the process may bind that port);
// - an HTTP proxy on 127.0.0.1 for the captcha window's web view, which resolves names through the system:
//   it tunnels a CONNECT to a host and port of the world to the server behind it and refuses any other;
// and the file that `TOVRIN_DEV_NETWORK` names to point a launcher at all of it.
#pragma once

#include "core/env/env.hpp"
#include "tests/support/game_world.hpp"
#include "tools/world/faults.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_tools::world {

using tovrin_core::env::Environment;

inline constexpr std::string_view kCaptchaToken = "tovrin-world-captcha-passed";
inline constexpr std::string_view kNewerVersion = "0.1.7";
// The name of the network file inside the world's folder.
inline constexpr std::string_view kNetworkFile = "network.json";

// Whether the stand-in captcha waits for a press of its button ("tovrin-world-captcha") or presses it
// itself as soon as it shows.
enum class Captcha { Click, SolvesItself };

struct DemoAccount {
    Environment env;
    std::string user;
    std::string password;
    bool captcha = false; // its portal asks for a captcha
};

// The accounts every portal of the world accepts, in environment order.
[[nodiscard]] std::vector<DemoAccount> demo_accounts();

// The content version the mirrors serve.
[[nodiscard]] tovrin_test::WorldSpec content_spec();

// A world of an environment's world list.
struct DemoWorld {
    std::string host;
    std::string name;
    std::string address; // the loopback address its host resolves to and its game server listens on
};
[[nodiscard]] std::vector<DemoWorld> demo_worlds(Environment env);

class LocalWorld {
  public:
    // Starts every server and then writes the network file (and the CA it names) into `folder`, which must
    // exist. The network file is written last, in one piece: once it is there, the world answers.
    LocalWorld(std::filesystem::path folder, const Faults& faults, Captcha captcha = Captcha::Click);
    ~LocalWorld();
    LocalWorld(const LocalWorld&) = delete;
    LocalWorld& operator=(const LocalWorld&) = delete;

    [[nodiscard]] std::filesystem::path network_file() const { return folder_ / kNetworkFile; }
    [[nodiscard]] const tovrin_test::GameWorld& content() const;
    // Whether the worlds' hosts answer the estimated ping (port 443 could be bound).
    [[nodiscard]] bool estimates_pings() const;

    struct Servers;

  private:
    std::filesystem::path folder_;
    std::unique_ptr<Servers> servers_;
};

} // namespace tovrin_tools::world
