/*
 * Runs a small HTTP/1.1 server on its own asio io_context and threads. Impl holds the state and is
 * shared by the coroutines: accept_loop starts one coroutine per connection, which does the TLS
 * handshake if enabled and then loops in serve, where read_request parses a request, answer_for
 * logs it and picks the Reply, and write_reply sends it as scripted. The public methods meet the
 * connections through the mutex, which guards routes, fallback and log, and through atomic
 * counters. start needs an Impl already owned by a shared_ptr, and stop must run before the last
 * outside owner lets go.
 */
#include "tests/support/https_server.hpp"

#include "core/dev_network/dev_network.hpp"
#include "core/text/text.hpp"
#include "tests/support/test_ca.hpp"

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <thread>

namespace tovrin_test {

namespace {

using tovrin_core::text::equal_ignoring_ascii_case;

// The text is only for the status line; a code without an entry still gives a well-formed line,
// for example "HTTP/1.1 418 Status".
std::string_view reason(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 204:
        return "No Content";
    case 206:
        return "Partial Content";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 303:
        return "See Other";
    case 307:
        return "Temporary Redirect";
    case 308:
        return "Permanent Redirect";
    case 404:
        return "Not Found";
    case 408:
        return "Request Timeout";
    case 429:
        return "Too Many Requests";
    case 500:
        return "Internal Server Error";
    case 503:
        return "Service Unavailable";
    default:
        return "Status";
    }
}

// HTTP forbids a body for 1xx, 204 and 304. write_reply uses this to send none and to leave out
// the framing headers it would otherwise work out from the body.
bool bodiless(int status) {
    return (status >= 100 && status < 200) || status == 204 || status == 304;
}

} // namespace

// ------------------------------------------------------------------------------------------------ server

struct HttpsServer::Impl : std::enable_shared_from_this<Impl> {
    // A route answers from `handler` if that is set, otherwise from `replies`. In the second case
    // `replies` must not be empty, because answer_for computes size() - 1; on_sequence sees to
    // that.
    struct Route {
        std::vector<Reply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    explicit Impl(Options o) : options(o), ssl(asio::ssl::context::tls_server) {}

    Options options;
    asio::ssl::context ssl;
    // Optional so that start can create it and stop can destroy it at a chosen moment; an empty
    // value also tells stop that there is nothing left to do.
    std::optional<asio::io_context> io;
    std::optional<asio::ip::tcp::acceptor> acceptor;
    std::vector<std::thread> threads;
    std::uint16_t port = 0;

    // Guards routes, fallback and log, which connection threads and the test's thread both use.
    // The counters below are atomic and are read without it.
    mutable std::mutex mutex;
    std::map<std::string, Route, std::less<>> routes;
    Handler fallback;
    std::vector<RecordedRequest> log;
    std::atomic<std::uint64_t> accepted{0};
    std::atomic<std::size_t> open{0};
    std::atomic<std::size_t> answering{0};

    // Calls shared_from_this(), so it cannot run from Impl's constructor; HttpsServer calls it
    // after make_shared has returned.
    void start() {
        if (options.tls) {
            const auto& ca = TestCa::shared();
            ssl.use_certificate_chain(asio::buffer(ca.cert_pem()));
            ssl.use_private_key(asio::buffer(ca.key_pem()), asio::ssl::context::pem);
        }
        io.emplace();
        // Port 0 lets the system pick a free port, so servers in parallel tests do not collide.
        // The chosen number is read back below, before any thread starts, and does not change
        // afterwards.
        acceptor.emplace(*io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor->set_option(asio::ip::tcp::no_delay(true));
        port = acceptor->local_endpoint().port();
        // Spawned before the threads start: run() returns as soon as the io_context has no work,
        // and the pending accept is what keeps it busy.
        asio::co_spawn(*io, accept_loop(shared_from_this()), asio::detached);
        // At least one thread runs even when options.threads is 0, otherwise no connection would
        // ever be served.
        for (std::size_t i = 0; i < std::max<std::size_t>(options.threads, 1); ++i) {
            threads.emplace_back([this] { io->run(); });
        }
    }

    // The order matters. The threads are joined first so that no coroutine is running when its
    // frame is destroyed, and the acceptor goes before the io_context it belongs to. Destroying
    // the io_context also frees the coroutine frames, whose shared_ptr copies would otherwise keep
    // Impl alive in a cycle. A second call finds `io` empty and returns.
    void stop() {
        if (!io) {
            return;
        }
        io->stop();
        for (auto& t : threads) {
            t.join();
        }
        threads.clear();
        acceptor.reset();
        io.reset(); // destroys every connection's coroutine, closing its socket
    }

    // Logs the request before choosing the answer, so a test sees it in requests() even while the
    // reply is still delayed, stalled or dropped.
    Reply answer_for(const RecordedRequest& request) {
        // The handler is copied under the lock but called after its release. It may therefore call
        // requests() or on(), which take the same non-recursive mutex, and a slow handler does not
        // block other connections. Handlers can run on several threads at once.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            log.push_back(request);
            auto it = routes.find(request.path);
            if (it == routes.end()) {
                handler = fallback;
            } else if (it->second.handler) {
                handler = it->second.handler;
            } else {
                auto& route = it->second;
                // The index stops at the last reply, which then repeats. With two replies, the
                // first request has next 0 and gets reply 0, the second has next 1 and gets reply
                // 1, and the third has next 2, which is clamped to 1 again.
                const std::size_t i = std::min(route.next, route.replies.size() - 1);
                route.next = std::min(route.next + 1, route.replies.size());
                return route.replies[i];
            }
        }
        if (!handler) {
            return Reply::with_status(404, "not found");
        }
        return handler(request);
    }

    // `self` is taken by value so that the coroutine frame keeps Impl alive; the same holds for
    // serve_tls, serve_plain and serve.
    static asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self) {
        for (;;) {
            auto [ec, socket] =
                co_await self->acceptor->async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            // Only a cancelled accept ends the loop; after another error, such as a client that
            // vanished while queued, the server goes on accepting.
            if (ec) {
                if (ec == asio::error::operation_aborted) {
                    co_return;
                }
                continue;
            }
            socket.set_option(asio::ip::tcp::no_delay(true));
            // Pre-increment makes the first connection number 1, the value later recorded in
            // RecordedRequest::connection.
            const std::uint64_t id = ++self->accepted;
            auto ex = socket.get_executor();
            if (self->options.tls) {
                asio::co_spawn(ex, serve_tls(self, std::move(socket), id), asio::detached);
            } else {
                asio::co_spawn(ex, serve_plain(self, std::move(socket), id), asio::detached);
            }
        }
    }

    // Counts a connection for as long as its coroutine frame exists. The destructor also runs when
    // stop destroys a suspended frame, so the count falls on that path too.
    struct OpenCount {
        std::atomic<std::size_t>& n;
        explicit OpenCount(std::atomic<std::size_t>& c) : n(c) { ++n; }
        ~OpenCount() { --n; }
    };

    static asio::awaitable<void> serve_tls(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket,
                                           std::uint64_t id) {
        // Taken before the handshake, so open_connections() includes clients that are still
        // negotiating TLS.
        OpenCount count(self->open);
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), self->ssl);
        auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                    asio::experimental::as_tuple(asio::use_awaitable));
        // A client that rejects the certificate typically ends here: it was counted as accepted,
        // but no request is logged for it.
        if (ec) {
            co_return;
        }
        co_await serve(self, stream, id);
    }

    static asio::awaitable<void> serve_plain(std::shared_ptr<Impl> self, asio::ip::tcp::socket socket,
                                             std::uint64_t id) {
        OpenCount count(self->open);
        co_await serve(self, socket, id);
    }

    template <class Stream>
    static asio::awaitable<void> serve(std::shared_ptr<Impl> self, Stream& stream, std::uint64_t id) {
        // Lives as long as the connection, not the request: one read may bring in the start of the
        // next request, and those bytes must stay for the next round.
        std::string buffer;
        std::size_t served = 0;
        // An exception from parsing, from a Handler or from a failed write ends only this
        // connection. Left uncaught, it would end the detached coroutine's connection in the same
        // way but without this being explicit.
        try {
            for (;;) {
                auto request = co_await read_request(stream, buffer);
                // Empty when the client closed the connection, which is the normal end of
                // keep-alive, or when the request line lacks its two spaces.
                if (!request) {
                    co_return;
                }
                request->connection = id;
                request->on_connection = ++served;
                Reply reply = self->answer_for(*request);
                ++self->answering;
                // Lowers the counter on every way out of this round: the next request, the early
                // return, an exception, or the frame being destroyed during a stall. The handler's
                // own run time is not counted, since the increment follows answer_for.
                struct Done {
                    std::atomic<std::size_t>& n;
                    ~Done() { --n; }
                } done{self->answering};
                const bool keep = co_await write_reply(stream, *request, reply);
                if (!keep) {
                    co_return;
                }
            }
        } catch (const std::exception&) {
            // the client went away
        }
    }

    // Reads more bytes into the buffer; false at the end of the stream.
    template <class Stream> static asio::awaitable<bool> fill(Stream& stream, std::string& buffer) {
        char chunk[16384];
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk),
                                                       asio::experimental::as_tuple(asio::use_awaitable));
        if (n > 0) {
            buffer.append(chunk, n);
        }
        // Bytes that arrive together with an error still count as progress; the next call then
        // reports the end.
        co_return !ec || n > 0;
    }

    // Returns the line without its CRLF and leaves what follows in the buffer: from "GET /a
    // HTTP/1.1\r\nHost" it returns the first line and keeps "Host". A last line without CRLF is
    // dropped and gives nullopt.
    template <class Stream>
    static asio::awaitable<std::optional<std::string>> read_line(Stream& stream, std::string& buffer) {
        for (;;) {
            if (const auto end = buffer.find("\r\n"); end != std::string::npos) {
                std::string line = buffer.substr(0, end);
                buffer.erase(0, end + 2);
                co_return line;
            }
            const bool more = co_await fill(stream, buffer);
            if (!more) {
                co_return std::nullopt;
            }
        }
    }

    // Counts bytes already buffered, since the start of a body often arrives with the headers.
    // `out` is changed only on success.
    template <class Stream>
    static asio::awaitable<bool> read_exact(Stream& stream, std::string& buffer, std::size_t n,
                                            std::string& out) {
        while (buffer.size() < n) {
            const bool more = co_await fill(stream, buffer);
            if (!more) {
                co_return false;
            }
        }
        out.append(buffer, 0, n);
        buffer.erase(0, n);
        co_return true;
    }

    template <class Stream>
    static asio::awaitable<std::optional<RecordedRequest>> read_request(Stream& stream, std::string& buffer) {
        RecordedRequest r;
        auto line = co_await read_line(stream, buffer);
        if (!line) {
            co_return std::nullopt;
        }
        const auto sp1 = line->find(' ');
        // Searching from npos finds nothing, so a line without any space leaves both positions at
        // npos and is refused below.
        const auto sp2 = line->find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) {
            co_return std::nullopt;
        }
        r.method = line->substr(0, sp1);
        // For "GET /a?x=1 HTTP/1.1" the spaces are at 3 and 10, so the target is the 6 characters
        // "/a?x=1" and the path is "/a". Without a '?', find gives npos and the path is the whole
        // target.
        r.target = line->substr(sp1 + 1, sp2 - sp1 - 1);
        r.path = r.target.substr(0, r.target.find('?'));
        for (;;) {
            auto header = co_await read_line(stream, buffer);
            if (!header) {
                co_return std::nullopt;
            }
            if (header->empty()) {
                break;
            }
            const auto colon = header->find(':');
            // A line without a colon is skipped rather than ending the request, so it does not
            // show up in the recorded headers.
            if (colon == std::string::npos) {
                continue;
            }
            r.headers.emplace_back(header->substr(0, colon), std::string(tovrin_core::text::trim_ascii(
                                                                 header->substr(colon + 1), " \t")));
        }
        r.host = r.header("Host").value_or("");
        // Checked before Content-Length, so chunked framing wins when a request carries both
        // headers.
        if (auto te = r.header("Transfer-Encoding"); te && equal_ignoring_ascii_case(*te, "chunked")) {
            r.chunked = true;
            for (;;) {
                auto size_line = co_await read_line(stream, buffer);
                if (!size_line) {
                    co_return std::nullopt;
                }
                // strtoul stops at the first character that is not a hex digit, so a chunk
                // extension is ignored: "1a;x" gives 26. A line without a leading number gives 0
                // and is taken as the last chunk.
                const std::size_t size = std::strtoul(size_line->c_str(), nullptr, 16);
                if (size == 0) {
                    for (;;) { // trailers up to the empty line
                        auto trailer = co_await read_line(stream, buffer);
                        if (!trailer) {
                            co_return std::nullopt;
                        }
                        if (trailer->empty()) {
                            break;
                        }
                    }
                    break;
                }
                std::string piece;
                // The two extra bytes are the CRLF that closes each chunk: for size 5, 7 bytes are
                // consumed and 5 are kept. Leaving them in the buffer would make the next size
                // line read as empty.
                const bool complete = co_await read_exact(stream, buffer, size + 2, piece);
                if (!complete) {
                    co_return std::nullopt;
                }
                r.body.append(piece, 0, size);
            }
        } else if (auto length = r.header("Content-Length")) {
            // A value that is not a number makes stoul throw; serve catches that and closes the
            // connection before the request is logged.
            const std::size_t length_value = std::stoul(*length);
            const bool complete = co_await read_exact(stream, buffer, length_value, r.body);
            if (!complete) {
                co_return std::nullopt;
            }
        }
        co_return r;
    }

    // Returns whether the connection can take another request. The delay comes first, so it also
    // applies to dropped and hanging replies. After that, drop is checked before hang, and both
    // before any byte is sent.
    template <class Stream>
    static asio::awaitable<bool> write_reply(Stream& stream, const RecordedRequest& request,
                                             const Reply& reply) {
        auto ex = co_await asio::this_coro::executor;
        if (reply.delay.count() > 0) {
            asio::steady_timer timer(ex, reply.delay);
            co_await timer.async_wait(asio::use_awaitable);
        }
        if (reply.drop) {
            co_return false;
        }
        if (reply.hang) {
            co_await wait_for_close(stream);
            co_return false;
        }
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + std::string(reason(reply.status)) + "\r\n";
        bool has_length = reply.filler > 0 && !reply.chunked;
        if (has_length) {
            head += "Content-Length: " + std::to_string(reply.filler) + "\r\n";
        }
        for (const auto& [name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
            // A Content-Length given in the reply's own headers suppresses the computed one, so a
            // test can announce a length that differs from the body.
            has_length = has_length || equal_ignoring_ascii_case(name, "Content-Length");
        }
        const bool no_body = bodiless(reply.status);
        if (reply.chunked && !no_body) {
            head += "Transfer-Encoding: chunked\r\n";
        } else if (!has_length && !no_body) {
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        }
        if (reply.close) {
            head += "Connection: close\r\n";
        }
        head += "\r\n";
        // The filler path handles cut, stall, chunked and close itself, but not trickling. A HEAD
        // request skips it and gets only the head, with the filler's length announced.
        if (reply.filler > 0 && !no_body && request.method != "HEAD") {
            co_return co_await write_filler(stream, std::move(head), reply);
        }
        // HEAD drops the body only here, after Content-Length was computed from the full one, so
        // the client still learns the size.
        std::string_view body = (no_body || request.method == "HEAD") ? std::string_view() : reply.body;
        // How many body bytes may go out: cut_after first, then stall_after, else all. For a
        // 10-byte body, a cut at 4 gives 4 and a cut at 20 gives 10; the connection is closed in
        // both cases.
        const std::size_t limit =
            std::min(body.size(), reply.cut_after.value_or(reply.stall_after.value_or(body.size())));
        // The head goes out alone, then a pause precedes each piece: 10 bytes in pieces of 4 go as
        // 4, 4 and 2. This path returns before the cut and stall checks, so those have no effect
        // on a trickled reply.
        if (reply.trickle_piece > 0 && !reply.chunked) {
            co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
            for (std::size_t sent = 0; sent < body.size(); sent += reply.trickle_piece) {
                asio::steady_timer pause(ex, reply.trickle_pause);
                co_await pause.async_wait(asio::use_awaitable);
                const auto piece = body.substr(sent, reply.trickle_piece);
                co_await asio::async_write(stream, asio::buffer(piece.data(), piece.size()),
                                           asio::use_awaitable);
            }
            co_return !reply.close;
        }
        std::string out = std::move(head);
        if (reply.chunked && !body.empty()) {
            // the first part as one chunk; the rest (if not held back) as another
            out += fmt_chunk(body.substr(0, limit));
        } else {
            out.append(body.substr(0, limit));
        }
        co_await asio::async_write(stream, asio::buffer(out), asio::use_awaitable);
        // The head has already promised the whole body, so closing now is what the client sees as
        // a truncated transfer.
        if (reply.cut_after) {
            co_return false; // ends the connection without the rest
        }
        if (reply.stall_after) {
            co_await wait_for_close(stream);
            co_return false;
        }
        if (reply.chunked && !no_body) {
            std::string rest = limit < body.size() ? fmt_chunk(body.substr(limit)) : std::string();
            rest += "0\r\n\r\n";
            co_await asio::async_write(stream, asio::buffer(rest), asio::use_awaitable);
        }
        co_return !reply.close;
    }

    // Holds the connection open, reading and dropping whatever comes, until the client closes it.
    template <class Stream> static asio::awaitable<void> wait_for_close(Stream& stream) {
        // Whatever arrives is discarded, so further requests sent on a held connection are neither
        // logged nor answered. The wait also ends when stop destroys the coroutine.
        char sink[4096];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink),
                                                           asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
        }
    }

    // A large body of 'x' bytes, sent in pieces; honours cut, stall and close.
    template <class Stream>
    static asio::awaitable<bool> write_filler(Stream& stream, std::string head, const Reply& reply) {
        // One shared 1 MiB block that is only read after its creation, so connections on different
        // threads can use it together and memory use does not grow with the filler size.
        static const std::string block(1 << 20, 'x');
        co_await asio::async_write(stream, asio::buffer(head), asio::use_awaitable);
        const std::size_t limit =
            std::min(reply.filler, reply.cut_after.value_or(reply.stall_after.value_or(reply.filler)));
        // Sends full blocks and then the remainder: 2.5 MiB goes as 1, 1 and 0.5 MiB. With chunked
        // set, each piece is a chunk of its own.
        for (std::size_t sent = 0; sent < limit;) {
            const std::size_t n = std::min(block.size(), limit - sent);
            std::string piece =
                reply.chunked ? fmt_chunk(std::string_view(block).substr(0, n)) : block.substr(0, n);
            auto [ec, written] = co_await asio::async_write(
                stream, asio::buffer(piece), asio::experimental::as_tuple(asio::use_awaitable));
            // A client leaving in the middle of a large body is an ordinary case here, so it ends
            // the connection without an exception.
            if (ec) {
                co_return false;
            }
            sent += n;
        }
        if (reply.cut_after) {
            co_return false;
        }
        if (reply.stall_after) {
            co_await wait_for_close(stream);
            co_return false;
        }
        if (reply.chunked) {
            // The temporary string belongs to the full co_await expression, so it outlives the
            // write that refers to it.
            co_await asio::async_write(stream, asio::buffer(std::string("0\r\n\r\n")), asio::use_awaitable);
        }
        co_return !reply.close;
    }

    // The size line is in hex: 26 bytes become "1a\r\n", the data and "\r\n". Empty data gives
    // nothing, because a chunk of size zero would end the body early.
    static std::string fmt_chunk(std::string_view data) {
        if (data.empty()) {
            return {};
        }
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        std::string out(size);
        out.append(data);
        out += "\r\n";
        return out;
    }
};

HttpsServer::HttpsServer() : HttpsServer(Options{}) {}

HttpsServer::HttpsServer(Options options) : impl_(std::make_shared<Impl>(options)) {
    impl_->start();
}

// Needed although impl_ is a shared_ptr: the coroutines own Impl too, so letting go of impl_ alone
// would leave the threads running.
HttpsServer::~HttpsServer() {
    impl_->stop();
}

std::uint16_t HttpsServer::port() const {
    return impl_->port;
}

bool HttpsServer::tls() const {
    return impl_->options.tls;
}

// A sequence of one, whose only reply repeats for every request.
void HttpsServer::on(std::string path, Reply reply) {
    on_sequence(std::move(path), {std::move(reply)});
}

// Replaces the whole Route, so an earlier sequence and its position are discarded.
void HttpsServer::on(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = Impl::Route{{}, 0, std::move(handler)};
}

// An empty list becomes a single 404, which keeps the rule that a route without a handler has at
// least one reply.
void HttpsServer::on_sequence(std::string path, std::vector<Reply> replies) {
    if (replies.empty()) {
        replies.push_back(Reply::with_status(404, "not found"));
    }
    std::lock_guard lock(impl_->mutex);
    impl_->routes[std::move(path)] = Impl::Route{std::move(replies), 0, {}};
}

// Passing an empty Handler brings back the built-in 404.
void HttpsServer::otherwise(Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->fallback = std::move(handler);
}

// Returns a copy taken under the lock, so the caller can look through it while new requests
// arrive.
std::vector<RecordedRequest> HttpsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->log;
}

std::vector<RecordedRequest> HttpsServer::requests(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::vector<RecordedRequest> out;
    for (const auto& r : impl_->log) {
        if (r.path == path) {
            out.push_back(r);
        }
    }
    return out;
}

std::size_t HttpsServer::count(std::string_view path) const {
    std::lock_guard lock(impl_->mutex);
    std::size_t n = 0;
    for (const auto& r : impl_->log) {
        n += r.path == path ? 1 : 0;
    }
    return n;
}

// Empties only the log; positions in sequences, connection numbers and counters carry on.
void HttpsServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->log.clear();
}

std::size_t HttpsServer::connections_accepted() const {
    return impl_->accepted.load();
}

std::size_t HttpsServer::open_connections() const {
    return impl_->open.load();
}

std::size_t HttpsServer::answers_in_progress() const {
    return impl_->answering.load();
}

std::string HttpsServer::connect_to_all() const {
    return "::127.0.0.1:" + std::to_string(port());
}

std::string HttpsServer::connect_to(std::string_view host) const {
    return std::string(host) + (tls() ? ":443" : ":80") + ":127.0.0.1:" + std::to_string(port());
}

} // namespace tovrin_test
