// The portal page readers: any text reads without a crash, and what they give keeps their promises.
#include "net/http/url.hpp"
#include "net/portal/portal.hpp"

#include <cstdlib>
#include <string_view>

namespace http = tovrin_net::http;
namespace portal = tovrin_net::portal;

// Gives the same page to each reader in turn. A refusal by one does not end the run, so the later
// readers still see the page.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view page(reinterpret_cast<const char*>(data), size);

    if (const auto form = portal::parse_login_form(page)) {
        if (form->action.scheme() != "https" || !http::is_valid_host(form->action.host())) {
            std::abort();
        }
        // A missing site key is fine, but one that is present must be 1 to 64 bytes long.
        if (form->site_key && (form->site_key->empty() || form->site_key->size() > 64)) {
            std::abort();
        }
    } else {
        (void)form.error().display();
    }

    if (const auto worlds = portal::parse_world_list(page)) {
        // A page without worlds has to come back as an error, not as an empty list.
        if (worlds->empty()) {
            std::abort();
        }
        for (const auto& world : *worlds) {
            // The host is held twice, alone and within the link, and the two must agree.
            if (world.host != world.link.host() || !http::is_valid_host(world.host)) {
                std::abort();
            }
        }
    } else {
        (void)worlds.error().display();
    }

    // Zero is not a usable id, so the reader must report it as none found.
    if (const auto id = portal::find_account_uid(page); id && *id == 0) {
        std::abort();
    }
    (void)portal::is_login_page(page);
    if (const auto host = portal::find_cdn_host(page); host && !http::is_valid_host(*host)) {
        std::abort();
    }
    const auto refusal = portal::read_refusal_page(page);
    if (refusal.message && refusal.message->empty()) {
        std::abort();
    }
    const auto document = tovrin_net::portal::Document::parse(page);
    (void)portal::element_text(document.root());
    return 0;
}
