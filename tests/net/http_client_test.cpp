/*
 * Runs a client against a local HTTPS server. A test registers a reply on the server and builds a
 * client on the fixture's runtime; send() then blocks until the transfer ends and returns its
 * result with the body. The scoped network lets the request use a public host name and still reach
 * the local server.
 */
#include "net/http.hpp"
#include "tests/support/https_server.hpp"

#include <gtest/gtest.h>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;
using tovrin_test::HttpsServer;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;
using tovrin_test::ScopedTestNetwork;

namespace {

class HttpClientTest : public ::testing::Test {
  protected:
    // Members are destroyed in reverse, so the network goes before the server and the runtime goes
    // last.
    Runtime rt{2};
    HttpsServer server;
    ScopedTestNetwork net{server};

    ClientHandle client(ClientBuilder builder = game_headers(ClientBuilder())) {
        auto c = builder.build(rt.executor());
        EXPECT_TRUE(c.has_value());
        return *c;
    }

    // Sends a request and keeps the whole body.
    std::pair<std::expected<Transfer, RequestError>, std::string> send(RequestBuilder request) {
        CollectSink sink(1 << 30);
        // The coroutine refers to request and sink, which live until block_on returns.
        auto result = block_on(rt.executor(), [&]() -> Task<std::expected<Transfer, RequestError>> {
                          co_return co_await request.client()->perform(request, sink);
                      }).value();
        return {std::move(result), std::move(sink.body())};
    }
};

TEST_F(HttpClientTest, SmokeGet) {
    server.on("/a", Reply::text("hello"));
    auto c = client();
    auto [result, body] = send(c->get("https://cdn.drakensang.com/a"));
    ASSERT_TRUE(result.has_value()) << result.error().display();
    EXPECT_EQ(result->head.status, 200);
    EXPECT_EQ(body, "hello");
    EXPECT_EQ(result->head.url, "https://cdn.drakensang.com/a");
}

} // namespace
