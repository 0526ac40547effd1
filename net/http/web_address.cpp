// The address reader browsers use, for the links the portal's pages hold: an address a browser would follow
// is one we read the same way, so a page cannot point us elsewhere than where a player's browser would go.
#include "net/http/url.hpp"

#include "core/text/text.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <vector>

namespace tovrin_net::http {

namespace text = tovrin_core::text;

using text::ascii_lower;
using text::hex_value;
using text::is_hex_digit;
using text::percent_decode;

namespace {

// Plain range checks, unlike std::isalpha, do not depend on the locale and are well defined for a
// negative char, which a UTF-8 byte can be.
bool is_ascii_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The parts of an address as the URL standard keeps them, before the HTTP layer checks it.
struct WebAddress {
    // Set before the port is read, because the port parser picks the default port from it.
    std::string scheme; // "http" or "https"
    // Username and password are held already percent-encoded, so href() can join them with ":" and
    // "@" without escaping again.
    std::string username;
    std::string password;
    std::string host; // never empty
    // Empty when the address gives no port, and also when it gives the scheme's default one.
    std::optional<std::uint16_t> port;
    std::string path; // starts with "/"
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The serialised address.
    [[nodiscard]] std::string href() const;
};

// ------------------------------------------------------------------------------------------- URL reading

// The percent-encode sets of the URL standard, for the parts a web address can have.
enum class EncodeSet { Path, Query, Fragment, Userinfo };

// "%" is in none of the sets, so an escape already in the address passes through unchanged: "%20"
// stays "%20" and does not become "%2520".
bool needs_encoding(unsigned char c, EncodeSet set) {
    // Covers control characters, DEL and each byte of a multi-byte UTF-8 character, whichever part
    // is being encoded.
    if (c < 0x20 || c > 0x7E) {
        return true;
    }
    switch (set) {
    case EncodeSet::Fragment:
        return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::Query:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::Path:
        return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' || c == '{' ||
               c == '}';
    case EncodeSet::Userinfo:
        // Userinfo adds the delimiters that href() or a later parse would split on. The range from
        // "[" to "^" also takes in the backslash and "]".
        return needs_encoding(c, EncodeSet::Path) || c == '/' || c == ':' || c == ';' || c == '=' ||
               c == '@' || (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

// Works byte by byte and appends to what out already holds. A two-byte character gives two
// escapes: "ü" becomes "%C3%BC".
void append_encoded(std::string& out, std::string_view part, EncodeSet set) {
    for (const char ch : part) {
        // Without the cast, a byte above 0x7F could be negative where char is signed, and would be
        // compared and printed wrongly.
        const auto c = static_cast<unsigned char>(ch);
        if (needs_encoding(c, set)) {
            fmt::format_to(std::back_inserter(out), "%{:02X}", c);
        } else {
            out.push_back(ch);
        }
    }
}

// The URL standard's IPv4 number parser: decimal, "0x" hexadecimal or "0" octal; nothing on failure.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) {
        return std::nullopt;
    }
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    // Only a bare "0x" gets here, and it counts as zero. A lone "0" keeps radix 10, because the
    // octal branch needs two characters.
    if (part.empty()) {
        return 0;
    }
    std::uint64_t value = 0;
    for (const char c : part) {
        int digit = 0;
        if (radix == 16 && is_hex_digit(c)) {
            // Digits 0 to 9 in a hexadecimal part also come through here. The next branch serves
            // the other radixes and refuses "8" and "9" in octal, so "08" is not a number.
            digit = hex_value(c);
        } else if (is_ascii_digit(c) && c - '0' < radix) {
            digit = c - '0';
        } else {
            return std::nullopt;
        }
        value = value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit);
        // The cap is still above 2^32 - 1, the largest IPv4 address, so a capped number fails the
        // caller's range check instead of wrapping round to a small, valid-looking one.
        if (value > 0xFFFFFFFFull * 256) {
            value = 0xFFFFFFFFull * 256; // far out of range already; keep it from wrapping
        }
    }
    return value;
}

// Returns at least one part, even for an empty host, so callers may use back() at once. "a.b."
// gives "a", "b" and an empty part. The parts are views into host and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) {
            return false;
        }
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits alone are enough even when they form no valid number. "a.09" is therefore sent to the
    // IPv4 parser and refused there, rather than passing as a name.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) {
        return true;
    }
    return ipv4_number(last).has_value();
}

// A host that ends in a number is an IPv4 address in one of the forms browsers accept; its dotted form.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    // One trailing dot is allowed, as in "127.0.0.1."; an empty part anywhere else fails in
    // ipv4_number.
    if (parts.back().empty() && parts.size() > 1) {
        parts.pop_back();
    }
    if (parts.size() > 4) {
        return std::nullopt;
    }
    std::vector<std::uint64_t> numbers;
    for (const auto part : parts) {
        const auto number = ipv4_number(part);
        if (!number) {
            return std::nullopt;
        }
        numbers.push_back(*number);
    }
    // Each part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) {
            return std::nullopt;
        }
    }
    // The last part fills all the bytes the others leave. With four parts the limit is 2^8, with
    // two it is 2^24, and with one it is 2^32.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) {
        return std::nullopt;
    }
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
        address += numbers[i] << (8 * (3 - i));
    }
    return fmt::format("{}.{}.{}.{}", (address >> 24) & 0xFF, (address >> 16) & 0xFF, (address >> 8) & 0xFF,
                       address & 0xFF);
}

// The ASCII form of a domain as browsers compute it: UTS #46 processing without the hyphen and length
// checks, with the bidi and joiner checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
    // Opened once, on the first call, and kept for the life of the process. If opening fails, the
    // null pointer is kept too, and each later call returns nothing.
    static const UIDNA* idna = [] {
        UErrorCode status = U_ZERO_ERROR;
        UIDNA* opened = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
        return U_SUCCESS(status) ? opened : nullptr;
    }();
    // The size limit keeps the int32_t casts below in range, including the output buffer of four
    // times the input plus 16 bytes.
    if (idna == nullptr || domain.size() > 0x7FFFFFF) {
        return std::nullopt;
    }
    // ICU reports these errors in info.errors while status still shows success. Masking them out
    // lets names such as "a..b" or "-a.example" through, while the remaining errors refuse the
    // host.
    constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    std::string out(domain.size() * 4 + 16, '\0');
    for (int round = 0; round < 2; ++round) {
        UErrorCode status = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t length =
            uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
        // On overflow ICU returns the length it needs, so the second round runs with a buffer of
        // that size. A second overflow ends the loop with no result.
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(length) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) {
            return std::nullopt;
        }
        out.resize(static_cast<std::size_t>(length));
        return out;
    }
    return std::nullopt;
}

// Applied to the ASCII form, after decoding and mapping, so a "/" or "@" that appears only through
// those steps is refused as well.
bool is_forbidden_domain_byte(unsigned char c) {
    if (c <= 0x20 || c == 0x7F) {
        return true;
    }
    constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
    return kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// Turns the raw host text into the form kept in WebAddress. The steps depend on their order:
// decode, check UTF-8, map to ASCII, refuse forbidden bytes, and only then test for IPv4, so a
// number written with escapes or full-width digits is still recognised.
std::optional<std::string> parse_host(std::string_view input) {
    if (input.empty()) {
        return std::nullopt;
    }
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') {
            return std::nullopt;
        }
        const std::string inner(input.substr(1, input.size() - 2));
        in6_addr address{};
        // Parsing to binary and printing back gives one spelling per address: "[0:0:0:0:0:0:0:1]"
        // becomes "[::1]". The brackets are put back because href() writes the host as it stands.
        if (inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
            return std::nullopt;
        }
        std::array<char, INET6_ADDRSTRLEN> buffer{};
        inet_ntop(AF_INET6, &address, buffer.data(), buffer.size());
        return "[" + std::string(buffer.data()) + "]";
    }
    const std::string decoded = percent_decode(input);
    // The input as a whole was valid UTF-8, but escapes can spell bytes that are not, such as
    // "%FF".
    if (!text::is_valid_utf8(decoded)) {
        return std::nullopt;
    }
    auto ascii = domain_to_ascii(decoded);
    // Mapping can remove characters altogether. A host made only of soft hyphens ends up empty,
    // and WebAddress promises a host that is not.
    if (!ascii || ascii->empty()) {
        return std::nullopt;
    }
    for (const char c : *ascii) {
        if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) {
            return std::nullopt;
        }
    }
    if (ends_in_number(*ascii)) {
        return parse_ipv4(*ascii);
    }
    return ascii;
}

bool is_single_dot(std::string_view segment) {
    return segment == "." || segment == "%2e" || segment == "%2E";
}

bool is_double_dot(std::string_view segment) {
    // The longest spelling, "%2e%2e", has six bytes, so longer segments are turned away without
    // making a lower-case copy.
    if (segment.size() < 2 || segment.size() > 6) {
        return false;
    }
    const std::string lower = ascii_lower(segment);
    return lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// Takes the path without its first slash and resolves dot segments on a stack: "a/b/../c" pushes
// "a" and "b", pops "b", pushes "c" and gives "/a/c". Empty segments are kept, so "a//b" stays
// "/a//b".
std::string parse_path(std::string_view input) {
    std::vector<std::string> segments;
    std::size_t start = 0;
    while (true) {
        std::size_t end = start;
        // A backslash separates segments just like a slash, and the result is written with "/"
        // only.
        while (end < input.size() && input[end] != '/' && input[end] != '\\') {
            ++end;
        }
        const bool last = end >= input.size();
        const std::string_view raw = input.substr(start, end - start);
        if (is_double_dot(raw)) {
            // With nothing left to pop, ".." has no effect, so a path cannot climb above the root.
            if (!segments.empty()) {
                segments.pop_back();
            }
            // A dot segment at the end names a folder, so an empty segment keeps the trailing
            // slash: "a/b/.." gives "/a/".
            if (last) {
                segments.emplace_back();
            }
        } else if (is_single_dot(raw)) {
            if (last) {
                segments.emplace_back();
            }
        } else {
            std::string segment;
            append_encoded(segment, raw, EncodeSet::Path);
            segments.push_back(std::move(segment));
        }
        if (last) {
            break;
        }
        start = end + 1;
    }
    std::string path;
    for (const auto& segment : segments) {
        path += '/';
        path += segment;
    }
    return path.empty() ? "/" : path;
}

// Everything of the authority after the userinfo: host and port.
bool parse_host_port(std::string_view input, WebAddress& url) {
    // Colons inside brackets belong to an IPv6 address. In "[::1]:8080" only the one after "]"
    // starts the port.
    bool in_brackets = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '[') {
            in_brackets = true;
        } else if (input[i] == ']') {
            in_brackets = false;
        } else if (input[i] == ':' && !in_brackets) {
            colon = i;
            break;
        }
    }
    auto host = parse_host(input.substr(0, colon));
    if (!host) {
        return false;
    }
    url.host = std::move(*host);
    if (colon == std::string_view::npos) {
        return true;
    }
    const std::string_view digits = input.substr(colon + 1);
    // A colon with no digits after it, as in "example.com:", is accepted and means the default
    // port.
    if (digits.empty()) {
        return true;
    }
    std::uint32_t port = 0;
    for (const char c : digits) {
        if (!is_ascii_digit(c)) {
            return false;
        }
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so port stays small enough that the next multiplication cannot
        // overflow, however many digits follow. Leading zeros do no harm: "00080" is 80.
        if (port > 65535) {
            return false;
        }
    }
    const std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
    // Only the scheme's own default is dropped: 443 goes from an https address but stays in an
    // http one.
    if (port != default_port) {
        url.port = static_cast<std::uint16_t>(port);
    }
    return true;
}

// Expects valid UTF-8. Cuts the address from the left into scheme, authority and the rest, then
// takes the fragment and the query off the rest so that only the path remains.
std::optional<WebAddress> read_web_address_utf8(std::string_view input) {
    // Browsers drop surrounding control characters and spaces, and tabs and line breaks anywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) {
        input.remove_prefix(1);
    }
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) {
        input.remove_suffix(1);
    }
    std::string cleaned;
    cleaned.reserve(input.size());
    for (const char c : input) {
        if (c != '\t' && c != '\n' && c != '\r') {
            cleaned.push_back(c);
        }
    }
    // The views below point into cleaned, which is local; what goes into url is copied into its
    // own strings.
    std::string_view rest = cleaned;

    if (rest.empty() || !is_ascii_alpha(rest.front())) {
        return std::nullopt;
    }
    std::size_t colon = 1;
    while (colon < rest.size() && (is_ascii_alpha(rest[colon]) || is_ascii_digit(rest[colon]) ||
                                   rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.')) {
        ++colon;
    }
    if (colon >= rest.size() || rest[colon] != ':') {
        return std::nullopt; // relative
    }
    WebAddress url;
    for (const char c : rest.substr(0, colon)) {
        url.scheme.push_back(ascii_lower(c));
    }
    if (url.scheme != "https" && url.scheme != "http") {
        return std::nullopt;
    }
    rest.remove_prefix(colon + 1);
    // Any number of slashes or backslashes may follow the scheme, even none, so
    // "https:example.com" and "https:\\example.com" both have the host "example.com".
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) {
        rest.remove_prefix(1);
    }

    const auto authority_end = rest.find_first_of("/\\?#");
    const std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end == std::string_view::npos ? rest.size() : authority_end);

    const auto at = authority.rfind('@');
    std::string_view host_port = authority;
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        // The first colon splits name from password; later ones stay in the password, encoded as
        // "%3A".
        const auto split = userinfo.find(':');
        append_encoded(url.username, userinfo.substr(0, split), EncodeSet::Userinfo);
        if (split != std::string_view::npos) {
            append_encoded(url.password, userinfo.substr(split + 1), EncodeSet::Userinfo);
        }
        host_port = authority.substr(at + 1);
    }
    if (!parse_host_port(host_port, url)) {
        return std::nullopt;
    }

    // The fragment has to come off before the query is looked for, since it may contain "?"
    // itself. In "/a#b?c" the fragment is "b?c" and there is no query.
    const auto fragment_at = rest.find('#');
    if (fragment_at != std::string_view::npos) {
        url.fragment.emplace();
        append_encoded(*url.fragment, rest.substr(fragment_at + 1), EncodeSet::Fragment);
        rest = rest.substr(0, fragment_at);
    }
    const auto query_at = rest.find('?');
    if (query_at != std::string_view::npos) {
        url.query.emplace();
        append_encoded(*url.query, rest.substr(query_at + 1), EncodeSet::Query);
        rest = rest.substr(0, query_at);
    }
    // What is left is either empty or begins with "/" or a backslash, because the authority
    // stopped at one of its four delimiters and the "?" and "#" parts are gone. That makes
    // substr(1) drop exactly the separator.
    if (rest.empty()) {
        url.path = "/";
    } else {
        // The path starts at its first slash; the parser splits at every slash after it.
        url.path = parse_path(rest.substr(1));
    }
    return url;
}

std::string WebAddress::href() const {
    std::string out = scheme + "://";
    // A name with an empty password is written without the colon, so "user:@host" becomes
    // "user@host". With both empty the "@" goes too.
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) {
            out += ':';
            out += password;
        }
        out += '@';
    }
    out += host;
    if (port) {
        out += ':';
        out += std::to_string(*port);
    }
    out += path;
    if (query) {
        out += '?';
        out += *query;
    }
    if (fragment) {
        out += '#';
        out += *fragment;
    }
    return out;
}

} // namespace

std::optional<Url> read_web_address(std::string_view text) {
    // Text that is not valid UTF-8 is repaired rather than refused. The repaired copy lives only
    // until the end of this statement, which is enough because the result owns its strings.
    const auto address = text::is_valid_utf8(text) ? read_web_address_utf8(text)
                                                   : read_web_address_utf8(text::lossy_utf8(text));
    if (!address) {
        return std::nullopt;
    }
    // The client must be able to send to it, too.
    auto url = Url::parse(address->href());
    if (!url) {
        return std::nullopt;
    }
    return std::move(*url);
}

} // namespace tovrin_net::http
