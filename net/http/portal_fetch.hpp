// Portal fetches (module tovrin_net::http): the portal client (`PortalClient`, with a cookie store of its
// own), `portal_get_text` (any 2xx, the body decoded by its declared charset, the URL that answered after
// redirects, GETs retried with a linear back-off) and `fetch_portal_file`. Logs and errors name a portal
// address by its page address, never with its query. Waits go through the clock of the `Services` record.
#pragma once

#include "core/env/env.hpp"
#include "core/portal/portal.hpp"
#include "net/http/client.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"

#include <cstdint>
#include <expected>
#include <string>

namespace tovrin_net::http {

using tovrin_core::env::Environment;
using tovrin_core::portal::Lang;

// The most a portal answer may hold.
inline constexpr std::uint64_t kPortalBodyCap = kSizeCap;

// The portal client of one session or preparation: the game's user agent, its own cookie store, up to 16
// redirects, the 30 s read time-out and no total time-out.
struct PortalClient {
    ClientHandle client;
    Lang lang;
    Environment env;
};

[[nodiscard]] ClientBuilder portal_client_builder();
// NetError::Request {url = "portal client"} when the client cannot be built.
[[nodiscard]] std::expected<PortalClient, NetError>
build_portal_client(Executor ex, Environment env, Lang lang, const services::Services& services);

// A portal answer: the URL that answered after redirects, and its body as text.
struct PortalPage {
    Url url;
    std::string text;
};

// Sends a prepared request: any 2xx is a page, decoded by the charset of the answer that came last (after
// the redirects). A GET is sent up to 4 times when it fails in a way worth repeating, waiting 750 ms x n
// after the n-th failure; any other method, or a streamed body, is sent once. A request that holds a build
// error is NetError::Request {url = "portal request"}; an answer over kPortalBodyCap bytes is
// NetError::TooLarge.
Task<std::expected<PortalPage, NetError>> portal_get_text(RequestBuilder request,
                                                          const services::Services& services);

// The text of "https://" + the environment's portal host (from the network settings) + path, fetched as a
// GET by portal_get_text.
Task<std::expected<std::string, NetError>>
fetch_portal_file(ClientHandle client, Environment env, std::string path, const services::Services& services);

} // namespace tovrin_net::http
