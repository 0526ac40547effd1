// Page links and web addresses: any text reads without a crash; an accepted link has a plain host name and
// reads back to itself.
#include "net/http/url.hpp"
#include "net/portal/portal.hpp"

#include <cstdlib>
#include <string_view>

namespace http = tovrin_net::http;
namespace portal = tovrin_net::portal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto address = http::read_web_address(text)) {
        const auto again = http::read_web_address(address->str());
        if (!again || *again != *address) {
            std::abort();
        }
    }
    if (const auto link = portal::parse_page_link(text)) {
        if (link->scheme() != "https" || !http::is_valid_host(link->host())) {
            std::abort();
        }
        const auto again = portal::parse_page_link(link->str());
        if (!again || again->str() != link->str()) {
            std::abort();
        }
    } else {
        (void)link.error().display();
    }
    (void)http::page_address(text);
    return 0;
}
