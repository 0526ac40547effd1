// libcurl's process-wide start (internal to module tovrin_net::http): done once, before the first URL is
// parsed or the first client is built.
#pragma once

namespace tovrin_net::http::detail {

void curl_global();

} // namespace tovrin_net::http::detail
