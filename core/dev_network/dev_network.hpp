// The network values that tests and the local game world may replace: when TOVRIN_DEV_NETWORK names a JSON
// file, its members replace the built-in values (set at build time) for the whole process. Members:
// "connectTo" (curl CONNECT_TO entries "HOST:PORT:ADDR:PORT"), "caFile" (an extra trusted CA, PEM; a relative
// path counts from the JSON file's folder), "resolve" (host name -> list of addresses; only loopback
// addresses are kept), "allowLoopbackMirrors", "gameDomain", "portalHosts" (environment wire name -> host),
// "mirrorHosts", "updateEndpoint", "updatePublicKey", "captchaScriptUrl", "webProxy" (an HTTP proxy
// "http://ADDRESS:PORT" on a loopback address for the captcha window, whose web view resolves names through
// the system and knows no "connectTo"; any other value is dropped with a line on standard error). A missing
// member keeps the built-in value. An unreadable or malformed file is reported in one line on standard error
// and the built-in values hold. Certificate and host name checks are never switched off by it.
#pragma once

#include "core/env/env.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_core::dev_network {

inline constexpr const char* kVariable = "TOVRIN_DEV_NETWORK";

// The captcha service's explicit-rendering script when nothing replaces it.
inline constexpr std::string_view kBuiltInCaptchaScriptUrl =
    "https://js.hcaptcha.com/1/api.js?render=explicit&onload=tovrinCaptcha";

struct NetworkConfig {
    std::vector<std::string> connect_to;
    std::optional<std::filesystem::path> ca_file;
    // Keys are host names in ASCII lower case; values hold only loopback addresses (127.0.0.0/8, ::1).
    std::map<std::string, std::vector<std::string>> resolve;
    bool allow_loopback_mirrors = false;
    std::string game_domain;
    std::array<std::string, env::all_environments.size()> portal_hosts; // by environment index
    std::vector<std::string> mirror_hosts;
    std::string update_endpoint;   // empty when none is set
    std::string update_public_key; // empty when none is set
    std::string captcha_script_url;
    std::string web_proxy; // "http://ADDRESS:PORT" with a loopback address; empty when none is set

    // The replaced addresses of a host (compared ignoring ASCII case), or null when it has none.
    [[nodiscard]] const std::vector<std::string>* resolved(std::string_view host) const;

    friend bool operator==(const NetworkConfig&, const NetworkConfig&) = default;
};

// The values set at build time.
[[nodiscard]] NetworkConfig built_in_config();

// The built-in values with the members of `overrides` (a JSON object) applied, or the reason it is
// malformed. Non-loopback addresses in "resolve" are dropped, each with a line on standard error.
[[nodiscard]] std::expected<NetworkConfig, std::string> config_from_json(const nlohmann::json& overrides);
[[nodiscard]] std::expected<NetworkConfig, std::string> config_from_text(std::string_view json_text);

// The values from a JSON file; when it cannot be read or is malformed, one line on standard error and the
// built-in values.
[[nodiscard]] NetworkConfig load_config_file(const std::filesystem::path& file);

// The values from the file that TOVRIN_DEV_NETWORK names, read now; the built-in values when it is unset or
// empty.
[[nodiscard]] NetworkConfig config_from_environment();

// The values in effect for this process: read once, on first use, from the file that TOVRIN_DEV_NETWORK
// names (built-in values when it is unset or empty). The reference stays valid for the whole process.
[[nodiscard]] const NetworkConfig& network_config();

// Tests only: makes `config` the values in effect from now on, without the environment variable.
// References handed out before stay valid (they keep the values they had).
void install_network_config_for_tests(NetworkConfig config);

} // namespace tovrin_core::dev_network
