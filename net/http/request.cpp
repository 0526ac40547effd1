/*
 * Assembles a request part by part, checking the method, URL and headers as they come. The
 * constructors check the method before the URL, and the first failure stays in `error_`; later
 * calls still return the builder, so a chain runs on and the error is read at its end. A whole
 * body and a streamed one exclude each other, the last one set winning, and that choice decides
 * whether `try_clone` can give a copy for another attempt.
 */
#include "net/http/request.hpp"

#include "core/text/text.hpp"
#include "net/http/url.hpp"

#include <algorithm>

namespace tovrin_net::http {

namespace {

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
    // The empty case needs its own test, since `all_of` is true for an empty range.
    return !text.empty() && std::all_of(text.begin(), text.end(), is_token_char);
}

// CR and LF would let a value start a header (or a request) of its own; the other control characters are
// refused by servers and proxies in ways we cannot foresee.
bool is_header_value_byte(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= 0x20 && c != 0x7F) || c == '\t';
}

// Works byte by byte, so a UTF-8 "é" (C3 A9) becomes "%C3%A9". A literal '+' becomes "%2B", which
// keeps it apart from the '+' that stands for a space.
void append_form_encoded(std::string_view text, std::string& out) {
    using tovrin_core::text::kUpperHexDigits;
    for (const char ch : text) {
        // Where `char` is signed, a byte above 0x7F would be negative and index outside the digit
        // table.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kUpperHexDigits[c >> 4]);
            out.push_back(kUpperHexDigits[c & 15]);
        }
    }
}

} // namespace

bool RequestBuilder::take_method(std::string_view method) {
    request_.method = std::string(method);
    if (!is_token(request_.method)) {
        error_ = RequestError{"builder error", {"invalid HTTP method"}};
        return false;
    }
    return true;
}

RequestBuilder::RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method,
                               const Url& url)
    : client_(std::move(client)) {
    if (take_method(method)) {
        request_.url = url.str();
    }
}

RequestBuilder::RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method,
                               std::string_view url)
    : client_(std::move(client)) {
    if (!take_method(method)) {
        return;
    }
    auto parsed = Url::parse(url);
    if (!parsed) {
        error_ = RequestError{"builder error", {"invalid URL: " + parsed.error()}};
        return;
    }
    request_.url = parsed->str();
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
    // The first error wins: a later bad header does not replace it, and a later good one is not
    // added.
    if (error_) {
        return *this;
    }
    if (!is_token(name)) {
        error_ = RequestError{"builder error", {"invalid HTTP header name"}};
        return *this;
    }
    if (!std::all_of(value.begin(), value.end(), is_header_value_byte)) {
        error_ = RequestError{"builder error", {"invalid HTTP header value: it holds a control character"}};
        return *this;
    }
    request_.headers.emplace_back(std::string(name), std::string(value));
    return *this;
}

RequestBuilder& RequestBuilder::form(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // Each field adds at least its "=", so an empty body means the first field even when names
        // and values are empty. {"a", "1 2"} and {"b", ""} give "a=1+2&b=".
        if (!body.empty()) {
            body.push_back('&');
        }
        append_form_encoded(name, body);
        body.push_back('=');
        append_form_encoded(value, body);
    }
    header("Content-Type", "application/x-www-form-urlencoded");
    return this->body(std::move(body));
}

RequestBuilder& RequestBuilder::body(std::string bytes) {
    request_.stream.reset();
    request_.body = std::move(bytes);
    return *this;
}

RequestBuilder& RequestBuilder::body_stream(BodyStream stream) {
    request_.body.reset();
    // Copies of the builder share this one stream, so a piece read through one copy is gone for
    // the others.
    request_.stream = std::make_shared<BodyStream>(std::move(stream));
    return *this;
}

std::optional<RequestBuilder> RequestBuilder::try_clone() const {
    if (request_.stream) {
        return std::nullopt;
    }
    return *this;
}

} // namespace tovrin_net::http
