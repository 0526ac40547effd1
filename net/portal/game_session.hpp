// The game session of a play (module tovrin_net::portal): making the chosen world the account's current one
// on the portal, then fetching the play page, whose command line carries a new game session. Both requests
// go out with the welcome page as their referrer, as the portal's own pages send them.
#pragma once

#include "core/runtime/runtime.hpp"
#include "net/net_error.hpp"
#include "net/portal/login.hpp"
#include "net/portal/play_page.hpp"
#include "net/services/services.hpp"

#include <expected>
#include <string>

namespace tovrin_net::portal {

struct GameSession {
    PlayPage page;
    std::string world_name; // the world's name in the session's world list
};

// For the world host `world` of the session's world list ("unknown world " + host when it has none):
// when the world is not the active one, opens its link; the page must not be the login page (expired
// session) and must come from a host under the game's domain (else the unexpected-page error naming it),
// which becomes the session's host, and whose welcome page refreshes the session's worlds. Then fetches the
// play page: the login page is the expired session, an answer from another path than ".../play" the
// unexpected page "play redirected to " + its address, and its command line must read (its page error).
// The caller holds the session map's lock throughout.
Task<std::expected<GameSession, NetError>> open_game_session(PortalSession& session, std::string world,
                                                             const services::Services& services);

} // namespace tovrin_net::portal
