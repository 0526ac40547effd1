// Addresses of the HTTP layer (module tovrin_net::http): one URL type for what the client sends to and for
// the portal's page addresses, the plain host-name rule every host taken from outside must pass, and the
// form in which an address appears in logs and errors.
//
//   auto url = Url::parse("https://cdn.drakensang.com/a");          // strict: what curl will send
//   auto link = read_web_address("HTTPS://B\xC3\x9C" "CHER.example");  // as a browser reads a link
//   page_address(*link);                                             // "https://xn--bcher-kva.example/"
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_net::http {

// An absolute http or https URL in curl's normalised form (lower-case scheme and host, dot segments removed).
class Url {
  public:
    // The URL, or why it is not one.
    [[nodiscard]] static std::expected<Url, std::string> parse(std::string_view text);

    // The reference resolved against this URL as a base (RFC 3986), or why it does not resolve.
    [[nodiscard]] std::expected<Url, std::string> join(std::string_view reference) const;

    [[nodiscard]] const std::string& str() const { return text_; }
    [[nodiscard]] const std::string& scheme() const { return scheme_; }
    [[nodiscard]] const std::string& host() const { return host_; }
    // The port as written, or the scheme's default.
    [[nodiscard]] std::uint16_t port() const { return port_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] const std::string& query() const { return query_; } // without "?", empty when none

    friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

  private:
    std::string text_, scheme_, host_, path_, query_;
    std::uint16_t port_ = 0;
};

// An absolute http or https address read as a browser reads it (WHATWG URL rules: scheme and host in lower
// case, international names in their ASCII form, numeric IPv4 hosts in dotted form, the default port
// dropped, "." and ".." path segments resolved, the characters a browser escapes percent-encoded), as a URL
// the client can send to. Nothing for a relative address, another scheme, or one a browser would refuse.
[[nodiscard]] std::optional<Url> read_web_address(std::string_view text);

// Whether the text is a plain DNS host name: 1 to 253 bytes, every dot-separated label 1 to 63 bytes of
// ASCII letters, digits and "-", not starting with "-". An empty label (leading, trailing or doubled dot)
// fails; labels of digits only pass, so a dotted IPv4 address does too. Looks nothing up.
[[nodiscard]] bool is_valid_host(std::string_view text);

// How a page is named in logs and errors: scheme, "://", host and path; never port, query, fragment or
// credentials, which may carry session tokens.
[[nodiscard]] std::string page_address(const Url& url);
// The same for an address in text form (an address that does not parse is cut before its query).
[[nodiscard]] std::string page_address(std::string_view url_text);

} // namespace tovrin_net::http
