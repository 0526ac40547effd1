// Requests of the HTTP client (module tovrin_net::http): what is sent, and the builder that checks every
// part before anything can be sent. A request that cannot be sent keeps the reason as its error; the client
// reports it and sends nothing.
#pragma once

#include "net/http/url.hpp"
#include "net/net_error.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_net::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body given in pieces: each call returns the next piece, an empty text at the end. It runs on the
// client's strand. Such a body can be sent only once.
using BodyStream = std::function<std::string()>;

struct Request {
    std::string method = "GET";
    std::string url; // checked absolute http(s) URL
    Headers headers;
    std::optional<std::string> body;
    std::shared_ptr<BodyStream> stream; // a streamed body, instead of `body`

    // Whether the transport may send the request again by itself (on a kept-alive connection that died
    // before any answer byte): only GET and HEAD, which change nothing on the server.
    [[nodiscard]] bool may_be_resent() const { return method == "GET" || method == "HEAD"; }
};

class HttpClient;

// A request being prepared. Invalid input (a malformed URL, a header name or value that cannot be sent) is
// kept as the request's error and reported when it is sent; nothing is sent then.
class RequestBuilder {
  public:
    RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method, std::string_view url);
    // The same with a URL already parsed (or joined): it is not parsed again.
    RequestBuilder(std::shared_ptr<const HttpClient> client, std::string_view method, const Url& url);

    // A name that is not an HTTP token, or a value holding a control character (any byte below 0x20 but
    // tab, or 0x7F), makes the request an error.
    RequestBuilder& header(std::string_view name, std::string_view value);
    // An application/x-www-form-urlencoded body.
    RequestBuilder& form(const std::vector<std::pair<std::string, std::string>>& fields);
    RequestBuilder& body(std::string bytes);
    RequestBuilder& body_stream(BodyStream stream);

    [[nodiscard]] const std::optional<RequestError>& error() const { return error_; }
    [[nodiscard]] const Request& request() const { return request_; }
    [[nodiscard]] const std::shared_ptr<const HttpClient>& client() const { return client_; }
    // A copy to send again, or nothing when the body is streamed.
    [[nodiscard]] std::optional<RequestBuilder> try_clone() const;

  private:
    // Takes the method, or keeps why it is refused; false when it is.
    bool take_method(std::string_view method);

    std::shared_ptr<const HttpClient> client_;
    Request request_;
    std::optional<RequestError> error_;
};

} // namespace tovrin_net::http
