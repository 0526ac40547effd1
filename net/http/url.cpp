/*
 * Turns text into checked http(s) URLs with curl's URL parser, joins references to them and
 * shortens them for display. `parse` fills the fields of a `Url`, and `join` ends in it too,
 * except on a short cut that extends a copy of the base. Whatever uses a curl URL handle calls
 * `curl_global` before making one. `is_valid_host` stands apart and uses no curl.
 */
#include "net/http/url.hpp"

#include "core/text/text.hpp"
#include "net/http/curl_global.hpp"

#include <curl/curl.h>

#include <memory>

namespace tovrin_net::http {

void detail::curl_global() {
    // A local static is initialised once even when several threads arrive together; the others
    // wait until curl is ready.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

namespace text = tovrin_core::text;

using detail::curl_global;

namespace {

// Owns one curl URL handle. Copying is off because two owners would free the same handle.
struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    UrlHandle() = default;
    UrlHandle(const UrlHandle&) = delete;
    UrlHandle& operator=(const UrlHandle&) = delete;

    // Copies the part out and frees curl's string at once. A part the URL lacks gives nothing,
    // which callers turn into an error or a default.
    std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) {
            return std::nullopt;
        }
        std::string value(out);
        curl_free(out);
        return value;
    }
};

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME; // the scheme is checked by us, with a clear text

bool holds_blank_or_control(std::string_view text) {
    // The length is given because the set starts with a NUL: without it the view would end there
    // and match nothing.
    return text.find_first_of(std::string_view("\0\r\n\t ", 5)) != std::string_view::npos;
}

bool is_label_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

} // namespace

std::expected<Url, std::string> Url::parse(std::string_view input) {
    curl_global();
    // Comes before the text reaches curl as a C string, where an inner NUL would silently cut the
    // URL short.
    if (holds_blank_or_control(input)) {
        return std::unexpected(std::string("URL holds a blank or a control character"));
    }
    UrlHandle u;
    const std::string owned(input);
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, owned.c_str(), kUrlFlags); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    Url url;
    auto scheme = u.get(CURLUPART_SCHEME);
    if (!scheme || (*scheme != "http" && *scheme != "https")) {
        return std::unexpected(std::string("URL scheme is not http or https"));
    }
    auto host = u.get(CURLUPART_HOST);
    if (!host || host->empty()) {
        return std::unexpected(std::string("URL has no host"));
    }
    auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    auto full = u.get(CURLUPART_URL);
    if (!port || !full) {
        return std::unexpected(std::string("URL cannot be read back"));
    }
    url.scheme_ = *scheme;
    url.host_ = text::ascii_lower(*host);
    if (url.host_ != *host) {
        // Host names compare ignoring case; the normal form is lower case.
        curl_url_set(u.h, CURLUPART_HOST, url.host_.c_str(), 0);
        // The text was read with the old host, so it is read again; otherwise `text_` and `host_`
        // would disagree.
        full = u.get(CURLUPART_URL);
        if (!full) {
            return std::unexpected(std::string("URL cannot be read back"));
        }
    }
    url.port_ = static_cast<std::uint16_t>(std::stoul(*port));
    url.path_ = u.get(CURLUPART_PATH).value_or("/");
    url.query_ = u.get(CURLUPART_QUERY).value_or("");
    url.text_ = *full;
    return url;
}

namespace {

// A relative path of plain segments: unreserved characters only, no empty, "." or ".." segment. Joined
// to a base whose path ends in "/" it only appends, which a sync does for every file it fetches.
bool is_plain_relative_path(std::string_view reference) {
    // A leading "/" would resolve from the root of the host rather than append to the base path.
    if (reference.empty() || reference.front() == '/') {
        return false;
    }
    std::size_t segment = 0; // length of the segment so far
    bool only_dots = true;
    // Runs one step past the end so that the last segment is checked like the others.
    for (std::size_t i = 0; i <= reference.size(); ++i) {
        if (i == reference.size() || reference[i] == '/') {
            // Refuses "a//b" and "a/" for an empty segment and "a/.." for its dots, but lets "..."
            // through, being three long.
            if (segment == 0 || (only_dots && segment <= 2)) {
                return false;
            }
            segment = 0;
            only_dots = true;
            continue;
        }
        const char c = reference[i];
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '.' || c == '_' || c == '~';
        if (!unreserved) {
            return false;
        }
        only_dots = only_dots && c == '.';
        ++segment;
    }
    return true;
}

} // namespace

std::expected<Url, std::string> Url::join(std::string_view reference) const {
    if (query_.empty() && path_.ends_with('/') && text_.ends_with(path_) &&
        is_plain_relative_path(reference)) {
        // What the resolution below gives for such a reference, without parsing anything twice.
        Url joined = *this;
        joined.path_ += reference;
        joined.text_ += reference;
        return joined;
    }
    curl_global();
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, text_.c_str(), kUrlFlags) != CURLUE_OK) {
        return std::unexpected(std::string("base URL cannot be read"));
    }
    if (holds_blank_or_control(reference)) {
        return std::unexpected(std::string("URL holds a blank or a control character"));
    }
    // curl resolves a relative reference against the URL it holds, as it does for a redirect.
    const std::string owned(reference);
    if (auto rc = curl_url_set(u.h, CURLUPART_URL, owned.c_str(), kUrlFlags); rc != CURLUE_OK) {
        return std::unexpected(std::string(curl_url_strerror(rc)));
    }
    auto joined = u.get(CURLUPART_URL);
    if (!joined) {
        return std::unexpected(std::string("URL cannot be read back"));
    }
    // The reference may have been an absolute URL of its own, so the result passes the scheme and
    // host checks again, which also fills the fields.
    return Url::parse(*joined);
}

// Takes dot-separated labels of 1 to 63 letters, digits and hyphens, none starting with a hyphen.
// A port or a bracketed IPv6 address fails on its characters.
bool is_valid_host(std::string_view text) {
    if (text.empty() || text.size() > 253) {
        return false;
    }
    while (true) {
        const auto dot = text.find('.');
        const std::string_view label = text.substr(0, dot);
        if (label.empty() || label.size() > 63 || label.front() == '-') {
            return false;
        }
        for (const char c : label) {
            if (!is_label_byte(c)) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        // After a trailing dot the remaining text is empty, so the next round refuses
        // "example.com." for its empty label.
        text.remove_prefix(dot + 1);
    }
}

std::string page_address(const Url& url) {
    return url.scheme() + "://" + url.host() + url.path();
}

std::string page_address(std::string_view url_text) {
    if (const auto url = read_web_address(url_text)) {
        return page_address(*url);
    }
    // Not an address a browser reads: still never show what follows the path.
    const std::string owned = text::lossy_utf8(url_text);
    curl_global();
    UrlHandle u;
    if (curl_url_set(u.h, CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
        const auto scheme = u.get(CURLUPART_SCHEME);
        const auto path = u.get(CURLUPART_PATH);
        if (scheme && path) {
            return *scheme + "://" + u.get(CURLUPART_HOST).value_or("") + *path;
        }
    }
    // Curl could not split it either, so the text is cut at the first "?" or "#"; with neither, it
    // is returned whole.
    return owned.substr(0, owned.find_first_of("?#"));
}

} // namespace tovrin_net::http
