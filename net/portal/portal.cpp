// The links and addresses of the portal's pages, declared in net/portal/portal.hpp.
#include "net/portal/portal.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>

namespace tovrin_net::portal {

std::expected<http::Url, PageError> parse_page_link(std::string_view text) {
    auto link = http::read_web_address(text);
    // The link is tested first, so a text that cannot be read, a scheme other than https and a bad
    // host all end in the same error.
    if (link && link->scheme() == "https" && http::is_valid_host(link->host())) {
        return std::move(*link);
    }
    return std::unexpected(PageError::InvalidLink{tovrin_core::text::first_chars(text, 80)});
}

std::expected<http::Url, NetError> portal_url(std::string_view host, Lang lang, std::string_view path) {
    // The slashes are added here, so a path that begins with one would get two in a row. The text
    // stays in a local to be moved into the error.
    std::string text = fmt::format("https://{}/{}/{}", host, tovrin_core::portal::lang_code(lang), path);
    if (auto url = http::read_web_address(text)) {
        return std::move(*url);
    }
    return std::unexpected(NetError::Unexpected{std::move(text)});
}

} // namespace tovrin_net::portal
