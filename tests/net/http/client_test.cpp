// The HTTP client against the local HTTPS server: what every request carries, what is refused before
// sending, redirects, connections, cookies, time-outs, broken bodies and aborts.
#include "core/dev_network/dev_network.hpp"
#include "net/http/http.hpp"
#include "tests/support/https_server.hpp"

#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_test::HttpsServer;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;

using tovrin_test::eventually;

namespace {

// Tests build a client from a builder and the test network's services, send requests through it
// with the body going to a CollectSink, and compare the outcome with what the server recorded. A
// mistake in a URL, method or header is kept inside the request and comes back from perform as a
// "builder error", so nothing reaches the server. Most tests send one request at a time and block
// on it; those about waiting and aborting spawn tasks. Services are a record of the network
// settings, so a test that changes those settings has to fetch its services after the change and
// build its client from them.
class HttpClientTest : public ::testing::Test {
  protected:
    Runtime rt{2};
    HttpsServer server;
    ScopedTestNetwork net{server};

    // The game's headers are part of the default argument only. A test that passes its own builder
    // gets just what that builder holds.
    ClientHandle client(ClientBuilder builder = game_headers(ClientBuilder())) {
        return client_with(std::move(builder), net.services());
    }
    // For tests that need other services than the fixture's, such as a second server or a
    // different set of trusted certificates.
    ClientHandle client_with(ClientBuilder builder, const services::Services& services) {
        auto c = builder.build(rt.executor(), services);
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    // Sends a request and keeps the whole body.
    std::pair<std::expected<Transfer, RequestError>, std::string> send(RequestBuilder request) {
        // The cap of 1 GiB is far above any body used here, so the sink does not end a transfer
        // early.
        CollectSink sink(std::uint64_t{1} << 30);
        // The coroutine refers to `request` and `sink` in this frame, which is sound because
        // block_on does not return before it is done.
        auto result = block_on(rt.executor(), [&]() -> Task<std::expected<Transfer, RequestError>> {
                          co_return co_await request.client()->perform(request, sink);
                      }).value();
        // The body is moved out only after the transfer has ended. After a failure the string
        // holds whatever the sink had kept until then.
        return {std::move(result), std::move(sink.body())};
    }
};

TEST_F(HttpClientTest, EveryRequestCarriesTheGameUserAgentAndNoAcceptEncoding) {
    // Pins the length, so a character lost or added in the long constant fails here and not only
    // at a real server.
    ASSERT_EQ(kGameUserAgent.size(), 111u);
    server.on("/page", Reply::text("plain"));
    auto cdn = build_cdn_client(rt.executor(), 4, net.services());
    auto portal = build_portal_client(rt.executor(), Environment::Stablebuild, tovrin_core::portal::Lang::En,
                                      net.services());
    ASSERT_TRUE(cdn && portal);
    (void)send((*cdn)->get("https://cdn.drakensang.com/page"));
    (void)send(portal->client->get("https://stablebuild.drakensang.com/page"));
    (void)send(portal->client->post("https://stablebuild.drakensang.com/page").form({{"a", "b"}}));
    // In the order of sending: the content client's GET, the portal's GET and the portal's POST.
    // Index 1 below relies on it.
    const auto requests = server.requests("/page");
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.header("User-Agent"), std::string(kGameUserAgent)) << r.method;
        // Exactly once: a header set by both the builder and the request would show up as 2.
        EXPECT_EQ(r.count("User-Agent"), 1u);
        EXPECT_EQ(r.count("Accept-Encoding"), 0u) << r.method;
    }
    EXPECT_EQ(requests[1].host, "stablebuild.drakensang.com");
}

TEST_F(HttpClientTest, ABodyIsTakenExactlyAsSentEvenWhenItClaimsAnEncoding) {
    // The length is given because the fourth byte is zero, where a plain C string would end: 4
    // leading bytes and 15 of text make 19.
    const std::string raw("\x1f\x8b\x08\x00not really gzip", 19);
    server.on("/z", Reply::bytes(raw).header("Content-Encoding", "gzip"));
    auto [result, body] = send(client()->get("https://cdn.drakensang.com/z"));
    ASSERT_TRUE(result) << result.error().display();
    // Equal to the raw bytes although the header names an encoding. The client neither decodes the
    // body nor fails because it cannot, which matters for files that are checked by their MD5.
    EXPECT_EQ(body, raw);
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksAndBadNamesAreRefusedBeforeSending) {
    server.on("/h", Reply::text("x"));
    auto c = client();
    // A line break in a value would start a new header line in the request, as the first case
    // tries to do. The last three cases have a harmless value and an invalid name: one with a
    // space, an empty one and one with a colon.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"X-A", "a\r\nX-Injected: 1"},
        {"X-A", "a\nb"},
        {"X-A", "a\rb"},
        {"X-A", std::string("a\0b", 3)},
        {"X-A", "a\vb"}, // every control character but tab
        {"X-A", "a\x01"},
        {"X-A", "\x1f"},
        {"X-A", "a\x7f"}, // DEL
        {"Bad Name", "v"},
        {"", "v"},
        {"X-A:", "v"},
    };
    for (const auto& [name, value] : cases) {
        auto request = c->get("https://cdn.drakensang.com/h").header(name, value);
        // The error is already there when header() returns, before anything is performed.
        ASSERT_TRUE(request.error().has_value()) << name;
        // Sent all the same, to show that perform hands back the stored error instead of sending
        // the request without the bad header.
        auto [result, body] = send(std::move(request));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().display().starts_with("builder error")) << result.error().display();
    }
    EXPECT_EQ(server.count("/h"), 0u);
    // The other side of the rule: tab is the one control character allowed, bytes above 127 pass,
    // and a value may be empty although a name may not. Only the stored error is looked at, so
    // nothing is sent.
    for (const std::string value : {"fine value", "tab\tinside", "caf\xC3\xA9", ""}) {
        auto ok = c->get("https://cdn.drakensang.com/h").header("X-A", value);
        EXPECT_FALSE(ok.error()) << value;
    }
}

TEST_F(HttpClientTest, MalformedUrlsAreRefusedBeforeSending) {
    auto c = client();
    // Among them are text without a scheme, a scheme other than http and https, a missing host, a
    // relative path, a raw space, a line break and an IPv6 address without its closing bracket.
    for (const std::string url : {"not a url", "ftp://cdn.drakensang.com/x", "https://", "/relative/path",
                                  "https://cdn.drakensang.com/a b", "file:///etc/passwd",
                                  "https://cdn.drakensang.com/\r\nx", "https://[::1/"}) {
        auto request = c->get(url);
        ASSERT_TRUE(request.error().has_value()) << url;
        auto [result, body] = send(std::move(request));
        ASSERT_FALSE(result) << url;
        EXPECT_TRUE(result.error().display().starts_with("builder error: invalid URL"))
            << result.error().display();
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, ARequestTakesAnAlreadyParsedUrlAsItIs) {
    server.on("/dir/file.bin", Reply::text("joined"));
    auto c = client();
    // The host is written in capitals to show that parsing lowers it; the server sees it in lower
    // case below. The slash at the end matters to join: without it "file.bin" would replace "dir"
    // instead of going below it.
    const auto base = Url::parse("https://CDN.drakensang.com/dir/");
    ASSERT_TRUE(base);
    const auto joined = base->join("file.bin");
    ASSERT_TRUE(joined);
    auto [result, body] = send(c->get(*joined));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(body, "joined");
    ASSERT_EQ(server.requests("/dir/file.bin").size(), 1u);
    EXPECT_EQ(server.requests("/dir/file.bin")[0].host, "cdn.drakensang.com");
    // The method is still checked.
    auto refused = RequestBuilder(c, "BAD METHOD", *joined);
    ASSERT_TRUE(refused.error().has_value());
    // A parsed URL skips only the URL's own check, so a method with a space in it is still
    // refused.
    EXPECT_EQ(refused.error()->display(), "builder error: invalid HTTP method");
}

TEST_F(HttpClientTest, RedirectsAreFollowedWithinTheirLimit) {
    for (int i = 0; i < 20; ++i) {
        // Builds one chain from /r0 to /r19, each step leading to the next number, so the starting
        // point alone decides how many redirects follow. The targets are relative and have to be
        // resolved against the current URL.
        server.on("/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
    }
    server.on("/r20", Reply::text("end"));
    struct Case {
        ClientBuilder builder;
        int start; // redirects to follow: 20 - start
        bool ok;
    };
    // Each limit is tried on both sides: starting at /r10 takes 10 redirects and passes, /r9 takes
    // 11 and fails; for the portal /r4 takes 16 and /r3 takes 17.
    const std::vector<Case> cases = {
        {cdn_client_builder(4), 10, true},   // 10 redirects: the default limit
        {cdn_client_builder(4), 9, false},   // 11
        {portal_client_builder(), 4, true},  // 16
        {portal_client_builder(), 3, false}, // 17
    };
    for (const auto& c : cases) {
        auto [result, body] =
            send(client(c.builder)->get("https://cdn.drakensang.com/r" + std::to_string(c.start)));
        EXPECT_EQ(result.has_value(), c.ok) << c.start;
        if (result) {
            EXPECT_EQ(body, "end");
            // The head reports the URL that finally answered, not the one that was asked for.
            EXPECT_EQ(result->head.url, "https://cdn.drakensang.com/r20");
        } else {
            EXPECT_NE(result.error().display().find("redirect"), std::string::npos)
                << result.error().display();
        }
    }
}

TEST_F(HttpClientTest, RedirectsLeadOnlyToHttpOrHttps) {
    // A second server without TLS, since the redirect under test leaves https for http.
    HttpsServer plain({.tls = false});
    plain.on("/plain", Reply::text("over http"));
    // Routes one more host name to the plain server while the others still go to the first. The
    // client below has to be built from this network's services, as the fixture's do not know that
    // host.
    ScopedTestNetwork both(server, {plain.connect_to("plain.drakensang.com")});
    server.on("/to-http", Reply::redirect(302, "http://plain.drakensang.com/plain"));
    server.on("/to-ftp", Reply::redirect(302, "ftp://cdn.drakensang.com/x"));
    server.on("/to-file", Reply::redirect(302, "file:///etc/passwd"));
    server.on("/to-dict", Reply::redirect(301, "dict://cdn.drakensang.com/x"));
    auto c = client_with(game_headers(ClientBuilder()), both.services());
    auto [to_http, body] = send(c->get("https://cdn.drakensang.com/to-http"));
    ASSERT_TRUE(to_http) << to_http.error().display();
    EXPECT_EQ(body, "over http");
    EXPECT_EQ(to_http->head.url, "http://plain.drakensang.com/plain");
    for (const char* path : {"/to-ftp", "/to-file", "/to-dict"}) {
        auto [result, ignored] = send(c->get(std::string("https://cdn.drakensang.com") + path));
        ASSERT_FALSE(result) << path;
        // The first hop is answered normally, so the failure comes from the client turning down
        // the scheme of the next one.
        EXPECT_NE(result.error().display().find("not supported"), std::string::npos)
            << result.error().display();
    }
}

TEST_F(HttpClientTest, AClientReusesItsConnectionAndClientsDoNotShareOne) {
    server.on("/c", Reply::text("c"));
    // Both are built in the same way for the same host, so only the separation between clients can
    // keep their connections apart.
    auto a = client();
    auto b = client();
    (void)send(a->get("https://cdn.drakensang.com/c"));
    (void)send(a->get("https://cdn.drakensang.com/c"));
    (void)send(b->get("https://cdn.drakensang.com/c"));
    const auto r = server.requests("/c");
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].connection, r[1].connection);
    // Counted from 1 within a connection: the second request of `a` is number 2 on the connection
    // its first one opened.
    EXPECT_EQ(r[1].on_connection, 2u);
    EXPECT_NE(r[2].connection, r[0].connection);
}

TEST_F(HttpClientTest, CookiesAreKeptPerPortalClientAndNeverShared) {
    server.on("/set", Reply::text("set").set_cookie("sid=abc; Path=/").set_cookie("lang=en; Path=/"));
    server.on("/check", Reply::text("check"));
    auto first = build_portal_client(rt.executor(), Environment::Production, tovrin_core::portal::Lang::En,
                                     net.services());
    // Same environment and language as the first, so its requests go to the same host. A cookie
    // store common to both would send the first one's cookies here.
    auto second = build_portal_client(rt.executor(), Environment::Production, tovrin_core::portal::Lang::En,
                                      net.services());
    auto cdn = build_cdn_client(rt.executor(), 1, net.services());
    ASSERT_TRUE(first && second && cdn);
    (void)send(first->client->get("https://www.drakensang.com/set"));
    (void)send(first->client->get("https://www.drakensang.com/check"));
    (void)send(second->client->get("https://www.drakensang.com/check"));
    (void)send((*cdn)->get("https://www.drakensang.com/set"));
    (void)send((*cdn)->get("https://www.drakensang.com/check"));
    // In the order of sending: the first portal client, the second and the content client. The
    // last two each have their own reason to carry no cookie.
    const auto checks = server.requests("/check");
    ASSERT_EQ(checks.size(), 3u);
    const auto cookie = checks[0].header("Cookie");
    ASSERT_TRUE(cookie.has_value());
    // Looked for one by one, so the test does not depend on the order in which the client joins
    // the two cookies.
    EXPECT_NE(cookie->find("sid=abc"), std::string::npos);
    EXPECT_NE(cookie->find("lang=en"), std::string::npos);
    EXPECT_FALSE(checks[1].header("Cookie").has_value()); // another portal client
    EXPECT_FALSE(checks[2].header("Cookie").has_value()); // content-server clients keep no cookies
}

TEST_F(HttpClientTest, CookiesSetOnARedirectAreSentToItsTarget) {
    // The cookie comes with the redirect itself, the way a login hands out its session. It has to
    // be stored before the next hop is sent, within the same perform call.
    server.on("/login", Reply::redirect(302, "/welcome").set_cookie("session=42; Path=/"));
    server.on("/welcome", Reply::text("welcome"));
    auto portal = build_portal_client(rt.executor(), Environment::Production, tovrin_core::portal::Lang::En,
                                      net.services());
    ASSERT_TRUE(portal);
    auto [result, body] = send(portal->client->post("https://www.drakensang.com/login").form({{"u", "x"}}));
    ASSERT_TRUE(result) << result.error().display();
    // One send covered both hops, and the result describes the second.
    EXPECT_EQ(result->head.url, "https://www.drakensang.com/welcome");
    const auto welcome = server.requests("/welcome");
    ASSERT_EQ(welcome.size(), 1u);
    EXPECT_EQ(welcome[0].method, "GET"); // a 302 after a POST continues as a GET
    EXPECT_EQ(welcome[0].header("Cookie"), "session=42");
}

TEST_F(HttpClientTest, FormAndStreamedBodiesArriveAsSent) {
    // Answers with the body it received, so the response shows exactly what was sent.
    server.on("/echo", [](const RecordedRequest& r) { return Reply::text(r.body); });
    auto c = client();
    auto [form, form_body] =
        send(c->post("https://cdn.drakensang.com/echo").form({{"user name", "a&b=c"}, {"pw", "ä*-._~"}}));
    ASSERT_TRUE(form);
    EXPECT_EQ(form_body, "user+name=a%26b%3Dc&pw=%C3%A4*-._%7E");
    // In form encoding a space becomes "+", while "&" and "=" inside a value become %26 and %3D so
    // that they do not split the pair. "ä" is escaped as its two UTF-8 bytes. Of the punctuation
    // in the second value "*-._" stays as it is and "~" becomes %7E.
    int pieces = 0;
    // Called again for each piece until it returns an empty string: calls 1 to 3 give a piece and
    // the fourth ends the body. A piece in the middle can therefore not be empty. `pieces` is
    // captured by reference and outlives the send.
    auto [streamed, streamed_body] = send(c->post("https://cdn.drakensang.com/echo").body_stream([&pieces] {
        return ++pieces <= 3 ? std::string("piece") + std::to_string(pieces) : std::string();
    }));
    ASSERT_TRUE(streamed) << streamed.error().display();
    EXPECT_EQ(streamed_body, "piece1piece2piece3");
    const auto r = server.requests("/echo");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].header("Content-Type"), "application/x-www-form-urlencoded");
    // The total length is not known when the head goes out, so the body is sent in chunks.
    EXPECT_TRUE(r[1].chunked);
}

TEST_F(HttpClientTest, ABodyThatBreaksOffIsATransportError) {
    // 4096 of the 100000 bytes arrive. Without an error here, a truncated body would look like a
    // complete one to the caller.
    server.on("/cut", Reply::bytes(std::string(100000, 'y')).cut(4096));
    auto [result, body] = send(client()->get("https://cdn.drakensang.com/cut"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("partial"), std::string::npos) << result.error().display();
}

TEST_F(HttpClientTest, AServerThatStallsPastTheReadTimeOutFails) {
    // Stops in the middle of the body, while the next answer does not even send a head. The
    // time-out must cover both.
    server.on("/stall-body", Reply::bytes(std::string(100000, 'y')).stall(1000));
    server.on("/stall-head", Reply::text("late").hanging());
    // A delay of 150 ms is below the 400 ms allowed, so a slow answer is not taken for a dead one.
    server.on("/slow-but-steady", Reply::text("fine").delayed(150ms));
    auto c = client(game_headers(ClientBuilder()).read_timeout(400ms));
    for (const char* path : {"/stall-body", "/stall-head"}) {
        const auto start = std::chrono::steady_clock::now();
        auto [result, body] = send(c->get(std::string("https://cdn.drakensang.com") + path));
        ASSERT_FALSE(result) << path << " " << result->head.status << " " << body.size();
        EXPECT_EQ(result.error().display(), "operation timed out: no data received for 400 ms");
        // It must not fire early; there is no upper bound, so a busy machine does not break the
        // test.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
    }
    auto [steady, body] = send(c->get("https://cdn.drakensang.com/slow-but-steady"));
    EXPECT_TRUE(steady);
    // The two transfers that timed out must be gone from the client as well and not only reported
    // as failed.
    EXPECT_EQ(c->active_transfers(), 0u);
}

TEST_F(HttpClientTest, TheReadTimeOutIsBetweenReadsWithNoLimitOnTheWhole) {
    // Twelve pieces a quarter second apart: the whole takes longer than the time-out, no gap comes near it.
    std::string text;
    for (int i = 0; i < 12; ++i) {
        text += "piece " + std::to_string(i) + ";";
    }
    // The text is 98 bytes long, so pieces of 8 bytes with 250 ms between them take about 3 s in
    // all, against a time-out of 2 s.
    server.on("/trickle", Reply::text(text).trickled(8, 250ms));
    auto c = client(game_headers(ClientBuilder()).read_timeout(2s));
    const auto start = std::chrono::steady_clock::now();
    auto [result, body] = send(c->get("https://cdn.drakensang.com/trickle"));
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(body, text);
    EXPECT_GT(std::chrono::steady_clock::now() - start, 2s); // longer than the time-out in all
}

// A content run hands the client more requests than it has connections, so that the next request is
// ready the moment a connection is free: a request waiting for a connection is not timed out for the
// wait, however long, by the connection time-out or the read time-out.
TEST_F(HttpClientTest, RequestsWaitingForAConnectionAreNotTimedOutForTheWait) {
    server.on("/slow", Reply::text("late but fine").delayed(1s));
    // One connection makes the requests queue. With answers of 1 s each they start at about 0, 1
    // and 2 s, so the third waits longer than the 1 s for connecting and the 1.5 s for reading,
    // while each answer on its own stays below the read time-out.
    auto c = client(
        game_headers(ClientBuilder()).max_host_connections(1).connect_timeout(1s).read_timeout(1500ms));
    const auto start = std::chrono::steady_clock::now();
    auto results = block_on(rt.executor(), [&]() -> Task<std::vector<std::string>> {
                       std::vector<ScopedTask<std::string>> fetches;
                       for (int i = 0; i < 3; ++i) {
                           fetches.emplace_back(spawn(rt.executor(), [c]() -> Task<std::string> {
                               // Each task has its own sink in its own frame, so the bodies cannot
                               // mix.
                               CollectSink sink(1 << 20);
                               auto r = co_await c->perform(c->get("https://cdn.drakensang.com/slow"), sink);
                               // A failure turns into its text, so the comparison below prints the
                               // reason and not just that something failed.
                               co_return r ? sink.body() : r.error().display();
                           }));
                       }
                       std::vector<std::string> out;
                       for (auto& f : fetches) {
                           // Joined in the order they were spawned. The loop does not start them:
                           // all three are already running or waiting by then.
                           out.push_back((co_await f.handle().join()).value());
                       }
                       co_return out;
                   }).value();
    // One at a time over the one connection: the last waited about 2 s, past both time-outs.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_EQ(results, std::vector<std::string>(3, "late but fine"));
    const auto r = server.requests("/slow");
    ASSERT_EQ(r.size(), 3u);
    // The third request went over the first one's connection, so the waiting was for that
    // connection and not for a new one.
    EXPECT_EQ(r[2].connection, r[0].connection);
}

TEST(CollectSinkTest, ABodyOfExactlyTheCapIsKeptAndOneByteMoreIsNot) {
    struct Case {
        std::vector<std::string> chunks;
        bool over_cap;
    };
    // With a cap of 10, ten bytes pass in one piece or in two, and an empty piece after them adds
    // nothing. One byte more fails whether it comes with the piece that reaches the cap or alone
    // after it.
    const std::vector<Case> cases = {
        {{"0123456789"}, false}, {{"01234", "56789"}, false}, {{"0123456789", ""}, false},
        {{"0123456789a"}, true}, {{"0123456789", "a"}, true}, {{"012345", "6789ab"}, true},
    };
    for (const auto& c : cases) {
        CollectSink sink(10);
        // The announced length is far above the cap, yet on_head has to accept it: this sink
        // judges by the bytes that arrive, not by what the head promises.
        ResponseHead head{.status = 200, .content_length = 1u << 30};
        ASSERT_TRUE(sink.on_head(head));
        EXPECT_EQ(sink.status(), 200);
        bool going = true;
        std::string kept;
        for (const auto& chunk : c.chunks) {
            // No piece is offered after a refusal, as the transfer ends there. A refused piece is
            // left out whole: with "012345" and "6789ab" the body stays "012345" and is not filled
            // up to ten bytes.
            going = going && sink.on_chunk(chunk);
            if (going) {
                kept += chunk;
            }
        }
        EXPECT_EQ(going, !c.over_cap) << c.chunks.size();
        EXPECT_EQ(sink.over_cap(), c.over_cap) << c.chunks.size();
        EXPECT_EQ(sink.body(), kept); // nothing past the cap is ever kept
        EXPECT_LE(sink.body().size(), 10u);
    }
}

TEST_F(HttpClientTest, AbortingATaskWithAHundredTransfersEndsThemAtOnce) {
    server.otherwise(
        [](const RecordedRequest&) { return Reply::bytes(std::string(1 << 20, 'z')).stall(100); });
    auto pool = build_client_pool(rt.executor(), "cdn.drakensang.com", 16, net.services());
    ASSERT_TRUE(pool);
    // Put together by hand around a pool built for 16 connections, which leaves the clients within
    // reach for counting their transfers.
    auto endpoint = std::make_shared<CdnEndpoint>(
        CdnEndpoint{*Url::parse("https://cdn.drakensang.com/"), std::move(*pool), nullptr});
    auto counter = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto parent = spawn(rt.executor(), [&]() -> Task<void> {
        // Held in the parent's frame, so the children go when the parent is ended. This is what
        // lets one abort reach all hundred fetches.
        std::vector<ScopedTask<std::expected<std::string, NetError>>> children;
        auto ex = co_await asio::this_coro::executor;
        for (int i = 0; i < 100; ++i) {
            children.emplace_back(
                spawn(rt.executor(), fetch_cdn_file(endpoint, "f/" + std::to_string(i), Md5Digest{}, counter,
                                                    1, net.services())));
        }
        (void)ex;
        for (auto& child : children) {
            (void)co_await child.handle().join();
        }
    });
    // Sixteen connections carry sixteen answers; the other requests wait in the client for a connection.
    ASSERT_TRUE(eventually([&] { return server.answers_in_progress() == 16 && *counter == 16u * 100; }));
    // Summed over the pool, since the fetches are spread over its clients.
    const auto active = [&] {
        std::size_t n = 0;
        for (const auto& c : endpoint->pool.clients) {
            n += c->active_transfers();
        }
        return n;
    };
    // Requests waiting for a connection count as active too: 16 are receiving and 84 are waiting.
    // The abort has to end both kinds.
    EXPECT_EQ(active(), 100u);
    const auto start = std::chrono::steady_clock::now();
    parent.abort();
    auto joined = block_on(rt.executor(), parent.join()).value();
    // The clock stops only when no client has a transfer left, so the time covers the cleaning up
    // and not just the join.
    ASSERT_TRUE(eventually([&] { return active() == 0; }));
    const auto took = std::chrono::steady_clock::now() - start;
    std::printf("abort of 100 transfers: %.1f ms\n", std::chrono::duration<double, std::milli>(took).count());
    EXPECT_FALSE(joined);
    EXPECT_LT(took, 2s); // the goal is 100 ms; the margin is for loaded machines
    EXPECT_TRUE(eventually([&] { return counter->load() == 0; })); // every aborted fetch gave its bytes back
    // A connection left in the middle of a body cannot carry another request, so it has to be
    // closed and not kept.
    EXPECT_TRUE(eventually([&] { return server.open_connections() == 0; }));
}

TEST_F(HttpClientTest, TheExtraCaIsNeededAndHostNamesAreStillChecked) {
    server.on("/x", Reply::text("x"));
    {
        // Without the test CA the server's certificate is not trusted.
        auto config = tovrin_core::dev_network::built_in_config();
        config.connect_to = {server.connect_to_all()};
        tovrin_core::dev_network::install_network_config_for_tests(config);
        // Taken after the install, because the record has to describe the settings just put in
        // place.
        const auto untrusted = tovrin_test::current_services();
        auto [result, body] =
            send(client_with(game_headers(ClientBuilder()), untrusted)->get("https://cdn.drakensang.com/x"));
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().display().find("certificate"), std::string::npos)
            << result.error().display();
    }
    // Puts the test network with its CA back, so the failure that follows can only be about the
    // host name.
    ScopedTestNetwork again(server);
    // The certificate names the game's domain, not this host.
    auto [result, body] =
        send(client_with(game_headers(ClientBuilder()), again.services())->get("https://other.example/x"));
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().display().find("certificate"), std::string::npos) << result.error().display();
    // Both attempts broke off while TLS was being set up, before a request was sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpClientTest, AnUnreadableExtraCaFileIsABuildError) {
    auto config = tovrin_core::dev_network::built_in_config();
    // The path does not exist. A missing CA file has to be reported, since going on without it
    // would turn up later as a puzzling certificate error.
    config.ca_file = "/nonexistent/ca.pem";
    tovrin_core::dev_network::install_network_config_for_tests(config);
    const auto unreadable = tovrin_test::current_services();
    // Fails when the client is built, so the problem shows before the first request.
    auto built = game_headers(ClientBuilder()).build(rt.executor(), unreadable);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().display(),
              "client build error: cannot read the extra CA file /nonexistent/ca.pem");
    // The same error one level up: the pool wraps it with the host it was built for, so the
    // message tells which mirror was affected.
    auto pool = build_client_pool(rt.executor(), "mirror.drakensang.com", 2, unreadable);
    ASSERT_FALSE(pool);
    EXPECT_EQ(pool.error().display(),
              "request to mirror.drakensang.com failed: client build error: cannot read the "
              "extra CA file /nonexistent/ca.pem");
    auto portal = build_portal_client(rt.executor(), Environment::Production, tovrin_core::portal::Lang::De,
                                      unreadable);
    ASSERT_FALSE(portal);
    // The portal client has no single mirror to name, so the wrapper says "portal client" in that
    // place.
    EXPECT_TRUE(portal.error().display().starts_with("request to portal client failed: client build error"));
}

} // namespace
