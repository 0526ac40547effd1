// An in-process HTTPS (or plain HTTP) server on 127.0.0.1 for the network tests, with scripted answers per
// path and a log of every request it received. Its certificate comes from the test CA (test_ca.hpp) and names
// "localhost", the game's domain and every host under it, so clients keep their certificate and host checks.
//
//   tovrin_test::HttpsServer server;                       // listens on 127.0.0.1, a free port
//   tovrin_test::ScopedTestNetwork net(server);            // every host and port of the HTTP layer -> server
//   server.on("/a", Reply::text("hello"));                 // same answer every time
//   server.on_sequence("/b", {Reply::status(503), Reply::text("ok")});   // in turn; the last one repeats
//   server.on("/c", [](const RecordedRequest& r) { return Reply::text(r.body); });
//   server.on("/d", Reply::text(std::string(1 << 20, 'x')).cut(4096));  // closes after 4 KiB of the body
//   ... client->get("https://cdn.drakensang.com/a") ...
//   server.requests("/a")[0].header("User-Agent"); server.requests()[0].connection;
//
// Unknown paths answer 404. Answers follow HTTP/1.1 with keep-alive; a request body may come with a
// Content-Length or chunked. The server stops (closing every connection, ending every stall) when destroyed.
#pragma once

#include "tests/support/test_network.hpp" // ScopedTestNetwork, which every user of the server needs

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tovrin_test {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One scripted answer.
struct Reply {
    int status = 200;
    Headers headers; // sent in order; Content-Length is added unless given, chunked or a bodiless status
    std::string body;
    std::chrono::milliseconds delay{0};     // wait before the status line
    std::optional<std::size_t> cut_after;   // the head announces the whole body; the connection closes
                                            // after this many body bytes
    std::optional<std::size_t> stall_after; // send this many body bytes, then nothing until the client goes
                                            // away (or the server stops)
    bool hang = false;                      // send nothing at all until the client goes away
    bool drop = false;                      // close the connection at once, sending nothing
    std::size_t trickle_piece = 0;          // when set, the body goes out in pieces of this many bytes,
    std::chrono::milliseconds trickle_pause{0}; // with this pause before each piece
    bool chunked = false;                       // send the body chunked, without Content-Length
    bool close = false;                         // close the connection after this answer
    std::size_t filler = 0;                     // when set, the body is this many 'x' bytes instead of `body`
                                                // (made while sending, for bodies too large to hold)

    [[nodiscard]] static Reply text(std::string body, std::string content_type = "text/plain");
    [[nodiscard]] static Reply bytes(std::string body); // application/octet-stream
    [[nodiscard]] static Reply with_status(int status, std::string body = {});
    [[nodiscard]] static Reply redirect(int status, std::string location);

    Reply& header(std::string name, std::string value);
    Reply& set_cookie(std::string cookie); // a Set-Cookie header
    Reply& delayed(std::chrono::milliseconds wait);
    Reply& cut(std::size_t after_bytes);
    Reply& stall(std::size_t after_bytes);
    Reply& hanging();
    Reply& dropped();
    Reply& trickled(std::size_t piece, std::chrono::milliseconds pause);
    Reply& as_chunked();
    Reply& closing();
    Reply& filled(std::size_t size);
};

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target; // as sent: path and query
    std::string path;   // without the query
    std::string host;   // the Host header
    Headers headers;    // in order, names as sent
    std::string body;   // de-chunked
    bool chunked = false;
    std::uint64_t connection = 0;  // 1, 2, ... in the order connections were accepted
    std::size_t on_connection = 0; // 1 for the first request on its connection

    // The first value of a header (name ignoring ASCII case).
    [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
    // How many times a header occurs.
    [[nodiscard]] std::size_t count(std::string_view name) const;
};

using Handler = std::function<Reply(const RecordedRequest&)>;

class HttpsServer {
  public:
    struct Options {
        bool tls = true;
        std::size_t threads = 2;
    };

    HttpsServer();
    explicit HttpsServer(Options options);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] bool tls() const;

    // Routes by path (without query); a later route for a path replaces the earlier one.
    void on(std::string path, Reply reply);
    void on(std::string path, Handler handler);
    void on_sequence(std::string path, std::vector<Reply> replies);
    // The answer for paths without a route (404 when not set).
    void otherwise(Handler handler);

    [[nodiscard]] std::vector<RecordedRequest> requests() const;
    [[nodiscard]] std::vector<RecordedRequest> requests(std::string_view path) const;
    [[nodiscard]] std::size_t count(std::string_view path) const;
    void clear_requests();

    [[nodiscard]] std::size_t connections_accepted() const;
    [[nodiscard]] std::size_t open_connections() const;
    // Answers being sent or held back (delays and stalls) right now.
    [[nodiscard]] std::size_t answers_in_progress() const;

    // A curl CONNECT_TO entry sending every host and port to this server.
    [[nodiscard]] std::string connect_to_all() const;
    // A CONNECT_TO entry sending one host (port 443, or 80 without TLS) to this server.
    [[nodiscard]] std::string connect_to(std::string_view host) const;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tovrin_test
