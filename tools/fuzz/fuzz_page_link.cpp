// Page links and web addresses: any text reads without a crash; an accepted link has a plain host name and
// reads back to itself.
#include "net/portal/portal.hpp"

#include <cstdlib>
#include <string_view>

namespace portal = tovrin_net::portal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto address = portal::read_web_address(text)) {
        const auto again = portal::read_web_address(address->href());
        if (!again || *again != *address) {
            std::abort();
        }
    }
    if (const auto link = portal::parse_page_link(text)) {
        if (link->scheme() != "https" || !portal::is_valid_host(link->host())) {
            std::abort();
        }
        const auto again = portal::parse_page_link(link->str());
        if (!again || again->str() != link->str()) {
            std::abort();
        }
    } else {
        (void)link.error().display();
    }
    (void)portal::page_address(text);
    return 0;
}
