// The game's web portal: host names, page links and the readers of the portal's pages.
#pragma once

#include <string_view>

namespace tovrin_net::portal {

// Whether the text is a plain DNS host name: 1 to 253 bytes, every dot-separated label 1 to 63 bytes of
// ASCII letters, digits and "-", not starting with "-". An empty label (leading, trailing or doubled dot)
// fails; labels of digits only pass, so a dotted IPv4 address does too. Looks nothing up.
[[nodiscard]] bool is_valid_host(std::string_view text);

} // namespace tovrin_net::portal
