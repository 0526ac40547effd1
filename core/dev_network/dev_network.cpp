/*
 * Builds the network values of the process: the compile-time macros give a complete base, the
 * members of a JSON file are laid over it, and the result is published through an atomic pointer.
 * On first use network_config runs the chain from the environment variable through file and text
 * to config_from_json. A member of the wrong type rejects the whole file, while a refused address,
 * a refused proxy or an unknown member costs only itself and a warning. Published configurations
 * are kept in a shared list and are not changed afterwards, so readers need no lock.
 */
#include "core/dev_network/dev_network.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#ifndef TOVRIN_GAME_DOMAIN
// The build can define each of these macros itself; the definitions here apply only when it has
// not.
#define TOVRIN_GAME_DOMAIN "drakensang.com"
#endif
#ifndef TOVRIN_PRODUCTION_HOST
#define TOVRIN_PRODUCTION_HOST ""
#endif
#ifndef TOVRIN_MIRROR_HOSTS
// Hosts are separated by semicolons, the form split_hosts reads.
#define TOVRIN_MIRROR_HOSTS ""
#endif
#ifndef TOVRIN_UPDATE_ENDPOINT
#define TOVRIN_UPDATE_ENDPOINT ""
#endif
#ifndef TOVRIN_UPDATE_PUBLIC_KEY
#define TOVRIN_UPDATE_PUBLIC_KEY ""
#endif

namespace tovrin_core::dev_network {

namespace {

// Changes only A to Z, whatever the locale; other bytes, such as those of UTF-8 sequences, pass
// through. Keys of `resolve` are stored and looked up through this function, so both sides must
// keep using it to match.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

std::string trim_ascii(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    // Cannot be npos here, since a non-blank character was found above.
    const auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Blank entries are dropped: " a ; ;b" gives "a" and "b".
std::vector<std::string> split_hosts(std::string_view list) {
    std::vector<std::string> hosts;
    while (!list.empty()) {
        const auto end = list.find(';');
        std::string host = trim_ascii(list.substr(0, end));
        if (!host.empty()) {
            hosts.push_back(std::move(host));
        }
        // The last entry has no separator after it. Without this exit npos + 1 would wrap to 0,
        // nothing would be removed and the loop would not end.
        if (end == std::string_view::npos) {
            break;
        }
        list.remove_prefix(end + 1);
    }
    return hosts;
}

// Overwrites the host of every environment and reads config.game_domain, so the domain must be set
// before the call and single hosts replaced after it. With the domain "example.org", Stablebuild
// becomes "stablebuild.example.org".
void set_default_portal_hosts(NetworkConfig& config, std::string_view production_host) {
    for (const env::Environment e : env::all_environments) {
        config.portal_hosts[env::index(e)] = e == env::Environment::Production
                                                 ? std::string(production_host)
                                                 : std::string(env::name(e)) + "." + config.game_domain;
    }
}

// Accepts numeric addresses only: inet_pton does no name lookup, so "localhost" gives false.
bool is_loopback(const std::string& address) {
    in_addr v4{};
    if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
        return (ntohl(v4.s_addr) >> 24) == 127;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) {
        return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

// Whether `uri` is "http://ADDRESS:PORT" (an optional "/" after it) with a loopback address: IPv4, or IPv6
// in brackets. Names are refused: the proxy is what lets a web view reach the local servers' names, so
// it must not itself depend on a name.
bool is_loopback_proxy(std::string_view uri) {
    constexpr std::string_view scheme = "http://";
    if (!uri.starts_with(scheme)) {
        return false;
    }
    uri.remove_prefix(scheme.size());
    // Removes one slash at most; a path or a second slash stays in the port text and fails the
    // digit test.
    if (uri.ends_with('/')) {
        uri.remove_suffix(1);
    }
    // The last colon separates the port, because an IPv6 address has colons of its own:
    // "[::1]:8080" splits into "[::1]" and "8080".
    const auto colon = uri.rfind(':');
    if (colon == std::string_view::npos) {
        return false;
    }
    std::string_view address = uri.substr(0, colon);
    const std::string_view port = uri.substr(colon + 1);
    // The length and digit tests must come before std::stoul, which throws on text without digits
    // or on overflow. Five digits can still reach 99999, hence the upper bound.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535) {
        return false;
    }
    if (address.starts_with('[') && address.ends_with(']')) {
        address = address.substr(1, address.size() - 2);
        return address.find(':') != std::string_view::npos && is_loopback(std::string(address));
    }
    // An IPv6 address without brackets is refused: "::1:8080" leaves "::1" here, which contains a
    // colon.
    return address.find(':') == std::string_view::npos && is_loopback(std::string(address));
}

void warn(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", kVariable, line.c_str());
}

// Writes `error` only on failure; on success it keeps what it held.
std::optional<std::string> read_string(const nlohmann::json& value, const char* member, std::string& error) {
    if (!value.is_string()) {
        error = std::string("`") + member + "` must be a string";
        return std::nullopt;
    }
    return value.get<std::string>();
}

// One item that is not a string fails the whole list; an empty array is valid and gives an empty
// list.
std::optional<std::vector<std::string>> read_strings(const nlohmann::json& value, const char* member,
                                                     std::string& error) {
    if (!value.is_array()) {
        error = std::string("`") + member + "` must be a list of strings";
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (const auto& item : value) {
        if (!item.is_string()) {
            error = std::string("`") + member + "` must be a list of strings";
            return std::nullopt;
        }
        out.push_back(item.get<std::string>());
    }
    return out;
}

} // namespace

// Null means the host has no entry. A host whose addresses were all refused has an entry with an
// empty list, so callers must tell the two apart. The pointer leads into this object and lives no
// longer than it.
const std::vector<std::string>* NetworkConfig::resolved(std::string_view host) const {
    const auto it = resolve.find(ascii_lower(host));
    return it == resolve.end() ? nullptr : &it->second;
}

NetworkConfig built_in_config() {
    NetworkConfig config;
    config.game_domain = TOVRIN_GAME_DOMAIN;
    const std::string production = TOVRIN_PRODUCTION_HOST;
    // The domain is assigned first because both the fallback production host and the test hosts
    // are formed from it.
    set_default_portal_hosts(config, production.empty() ? "www." + config.game_domain : production);
    config.mirror_hosts = split_hosts(TOVRIN_MIRROR_HOSTS);
    config.update_endpoint = TOVRIN_UPDATE_ENDPOINT;
    config.update_public_key = TOVRIN_UPDATE_PUBLIC_KEY;
    config.captcha_script_url = std::string(kBuiltInCaptchaScriptUrl);
    return config;
}

// Works on a fresh copy of the built-in values, so an error midway discards the partly changed
// copy and nothing half-applied gets out.
std::expected<NetworkConfig, std::string> config_from_json(const nlohmann::json& overrides) {
    if (!overrides.is_object()) {
        return std::unexpected("the file must hold a JSON object");
    }
    NetworkConfig config = built_in_config();
    std::string error;
    // Captures by reference, so it returns the text `error` holds at the time of the call.
    const auto fail = [&] { return std::unexpected(error); };

    // The domain comes first: the test environments' default hosts are formed under it.
    if (const auto it = overrides.find("gameDomain"); it != overrides.end()) {
        auto domain = read_string(*it, "gameDomain", error);
        if (!domain) {
            return fail();
        }
        config.game_domain = std::move(*domain);
        set_default_portal_hosts(config, "www." + config.game_domain);
    }

    for (const auto& [key, value] : overrides.items()) {
        // Already applied above; without this skip it would be reported as unknown.
        if (key == "gameDomain") {
            continue;
        }
        if (key == "connectTo") {
            auto list = read_strings(value, "connectTo", error);
            if (!list) {
                return fail();
            }
            config.connect_to = std::move(*list);
        } else if (key == "caFile") {
            auto path = read_string(value, "caFile", error);
            if (!path) {
                return fail();
            }
            // Stored as written; load_config_file, which knows the folder, completes a relative
            // path.
            config.ca_file = std::filesystem::path(*path);
        } else if (key == "resolve") {
            if (!value.is_object()) {
                error = "`resolve` must map host names to lists of addresses";
                return fail();
            }
            config.resolve.clear();
            for (const auto& [host, addresses] : value.items()) {
                auto list = read_strings(addresses, "resolve", error);
                if (!list) {
                    return fail();
                }
                std::vector<std::string> kept;
                for (auto& address : *list) {
                    if (is_loopback(address)) {
                        kept.push_back(std::move(address));
                    } else {
                        // Overrides serve tests and the local game world; they never send traffic elsewhere.
                        warn("ignoring the address " + address + " of " + host + ": only loopback addresses");
                    }
                }
                // Stored even when no address was kept. Names that differ only in case share one
                // key, and the one visited last wins.
                config.resolve[ascii_lower(host)] = std::move(kept);
            }
        } else if (key == "allowLoopbackMirrors") {
            if (!value.is_boolean()) {
                error = "`allowLoopbackMirrors` must be true or false";
                return fail();
            }
            config.allow_loopback_mirrors = value.get<bool>();
        } else if (key == "portalHosts") {
            if (!value.is_object()) {
                error = "`portalHosts` must map environment names to hosts";
                return fail();
            }
            for (const auto& [wire_name, host] : value.items()) {
                const auto env = env::environment_from_name(wire_name);
                if (!env) {
                    error = "`portalHosts`: " + env.error();
                    return fail();
                }
                auto text = read_string(host, "portalHosts", error);
                if (!text) {
                    return fail();
                }
                // Environments not named here keep their default host.
                config.portal_hosts[env::index(*env)] = std::move(*text);
            }
        } else if (key == "mirrorHosts") {
            auto list = read_strings(value, "mirrorHosts", error);
            if (!list) {
                return fail();
            }
            // Replaces the built-in list instead of adding to it, and the entries are not trimmed
            // as split_hosts would do.
            config.mirror_hosts = std::move(*list);
        } else if (key == "updateEndpoint") {
            auto text = read_string(value, "updateEndpoint", error);
            if (!text) {
                return fail();
            }
            config.update_endpoint = std::move(*text);
        } else if (key == "updatePublicKey") {
            auto text = read_string(value, "updatePublicKey", error);
            if (!text) {
                return fail();
            }
            config.update_public_key = std::move(*text);
        } else if (key == "captchaScriptUrl") {
            auto text = read_string(value, "captchaScriptUrl", error);
            if (!text) {
                return fail();
            }
            config.captcha_script_url = std::move(*text);
        } else if (key == "webProxy") {
            auto text = read_string(value, "webProxy", error);
            if (!text) {
                return fail();
            }
            if (is_loopback_proxy(*text)) {
                config.web_proxy = std::move(*text);
            } else {
                warn("ignoring the web proxy " + *text + ": only http://ADDRESS:PORT on a loopback address");
            }
        } else {
            warn("ignoring the unknown member `" + key + "`");
        }
    }
    return config;
}

std::expected<NetworkConfig, std::string> config_from_text(std::string_view json_text) {
    // With exceptions off, a syntax error yields a discarded value, which is tested next.
    nlohmann::json json = nlohmann::json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) {
        return std::unexpected("not valid JSON");
    }
    return config_from_json(json);
}

NetworkConfig load_config_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream contents;
    if (in) {
        contents << in.rdbuf();
    }
    // An empty file passes this test and is reported as invalid JSON further down.
    if (!in) {
        warn(file.string() + " cannot be read; using the built-in network values");
        return built_in_config();
    }
    auto config = config_from_text(contents.str());
    if (!config) {
        warn(file.string() + ": " + config.error() + "; using the built-in network values");
        return built_in_config();
    }
    if (config->ca_file && config->ca_file->is_relative()) {
        // For "/a/net.json" and "ca.pem" this gives "/a/ca.pem", whatever the working directory
        // is.
        config->ca_file = file.parent_path() / *config->ca_file;
    }
    return std::move(*config);
}

NetworkConfig config_from_environment() {
    const char* file = std::getenv(kVariable);
    return file != nullptr && *file != '\0' ? load_config_file(file) : built_in_config();
}

namespace {

struct Installed {
    // Guards `all` and the writes to `current`; reading `current` takes no lock.
    std::mutex mutex;
    // Every configuration ever in effect stays alive, so references handed out never dangle.
    std::list<NetworkConfig> all;
    // Null until the first configuration is installed, then the address of an element of `all`. A
    // list is needed because push_back leaves its existing elements in place.
    std::atomic<const NetworkConfig*> current{nullptr};
};

// The local static is built on the first call, and the language makes that safe across threads.
Installed& installed() {
    static Installed state;
    return state;
}

} // namespace

const NetworkConfig& network_config() {
    Installed& state = installed();
    // The acquire load pairs with the release stores below, so a thread that sees the pointer also
    // sees the finished configuration.
    if (const NetworkConfig* config = state.current.load(std::memory_order_acquire)) {
        return *config;
    }
    std::lock_guard lock(state.mutex);
    // Another thread may have installed one while this one waited for the lock; without a second
    // look the file would be read again and could displace a configuration set by a test.
    if (const NetworkConfig* config = state.current.load(std::memory_order_acquire)) {
        return *config;
    }
    // Runs with the mutex held, so loading must not call network_config, directly or through
    // env::portal_host: the mutex is not recursive.
    state.all.push_back(config_from_environment());
    state.current.store(&state.all.back(), std::memory_order_release);
    return state.all.back();
}

// When called before the first network_config, the environment variable is not consulted by it at
// all. Each call adds an element that stays until the process ends.
void install_network_config_for_tests(NetworkConfig config) {
    Installed& state = installed();
    std::lock_guard lock(state.mutex);
    state.all.push_back(std::move(config));
    state.current.store(&state.all.back(), std::memory_order_release);
}

} // namespace tovrin_core::dev_network
