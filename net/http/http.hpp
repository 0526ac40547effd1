// The launcher's HTTP layer (module tovrin_net::http) in one include: addresses (url.hpp), the client
// (client.hpp, over the curl driver), the content-server fetches (cdn_fetch.hpp), the portal fetches
// (portal_fetch.hpp) and the decoding of answer bodies (charset.hpp).
#pragma once

#include "net/http/cdn_fetch.hpp"
#include "net/http/charset.hpp"
#include "net/http/client.hpp"
#include "net/http/portal_fetch.hpp"
#include "net/http/url.hpp"
