/*
 * Checks the latency probes from the bytes on the wire up to the ordered result list. Plain tests
 * cover the request datagram, the replies that count, address parsing and the cut to whole
 * milliseconds. The fixtures then run the probe coroutines against responders on loopback
 * addresses: an exact time comes from a UDP answer, an estimate from TCP connections. Where a
 * responder's count may lag behind the probe, the test waits for it before comparing it exactly.
 */
#include "net/ping/ping.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"
#include "tests/support/test_services.hpp"
#include "tests/support/udp_responder.hpp"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

namespace rt = tovrin_core::runtime;
using namespace tovrin_net::ping;
using namespace std::chrono_literals;
using asio::ip::make_address;

// Spelled out apart from offline_ping_datagram, so a changed byte there shows; the trailing zeros
// count too and bring it to 64 bytes.
const std::vector<std::uint8_t> kDatagram{
    0x05, 0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56,
    0x78, 0xFF, 0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0};

TEST(PingDatagram, IsRakNetsOpenConnectionRequest) {
    const auto datagram = offline_ping_datagram();
    EXPECT_EQ(std::vector<std::uint8_t>(datagram.begin(), datagram.end()), kDatagram);
}

TEST(PingAnswer, OnlyAReplyOrAnIncompatibleVersionAnswers) {
    // The first byte alone decides: 0x19 counts whatever follows, while 0x1C isn't rescued by a
    // 0x06 behind it. An empty datagram is no answer.
    const std::vector<std::pair<std::vector<std::uint8_t>, bool>> cases{
        {{0x06}, true}, {{0x19, 1, 2}, true}, {{0x05}, false}, {{0x1C, 0x06}, false}, {{}, false}};
    for (const auto& [datagram, answers] : cases) {
        EXPECT_EQ(is_answer(datagram), answers) << datagram.size();
    }
}

TEST(SocketAddress, OnlyLiteralsWithAPortCount) {
    // A host name is refused even with a port, as are a missing port, one above 65535 and one with
    // a sign. IPv6 needs brackets, since in ::1:5000 the port can't be told from the last group.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
        {"127.0.0.1:7777", "127.0.0.1:7777"},
        {"[::1]:5000", "[::1]:5000"},
        {"[fe80::1%lo]:5000", "[fe80::1%lo]:5000"},
        {"eu1.drakensang.com:7777", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:70000", std::nullopt},
        {"127.0.0.1:+80", std::nullopt},
        {"::1:5000", std::nullopt},
        {"[::1]5000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, read] : cases) {
        const auto endpoint = read_socket_address(text);
        std::optional<std::string> shown;
        if (endpoint) {
            const auto& address = endpoint->address();
            shown = (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
                    std::to_string(endpoint->port());
        }
        EXPECT_EQ(shown, read) << text;
    }
}

TEST(WholeMs, CutsFractionsAndCaps) {
    EXPECT_EQ(whole_ms(std::nullopt), std::nullopt);
    EXPECT_EQ(whole_ms(900us), 0u);
    EXPECT_EQ(whole_ms(1999us), 1u);
    // Sixty days are 5184000000 ms, more than 32 bits hold, so the result stops at the maximum
    // instead of wrapping.
    EXPECT_EQ(whole_ms(std::chrono::hours(24 * 60)), 4294967295u);
}

class ProbeTest : public ::testing::Test {
  protected:
    // Takes a callable that creates the task and blocks until it has finished, which is why the
    // lambdas passed in may capture locals by reference.
    template <class F> auto run(F f) {
        auto r = rt::block_on(runtime.executor(), std::move(f));
        EXPECT_TRUE(r.has_value());
        return *r;
    }

    tovrin_net::services::Services services = tovrin_test::test_services();
    rt::Runtime runtime{2};
};

TEST_F(ProbeTest, AnAnsweringServerGivesAnExactTimeAfterThreeRequests) {
    for (const std::uint8_t reply : {0x06, 0x19}) {
        tovrin_test::UdpResponder server("127.0.0.7", reply);

        const auto time = run([&]() { return probe_udp(server.endpoint(), services); });

        EXPECT_TRUE(time.has_value()) << int(reply);
        const auto received = server.received();
        ASSERT_EQ(received.size(), 3u);
        for (const auto& datagram : received) {
            EXPECT_EQ(datagram, kDatagram);
        }
    }
}

TEST_F(ProbeTest, OtherAnswersAndSilenceGiveNoTime) {
    // Every wait runs out at once on an advancing clock.
    services.clock = std::make_shared<tovrin_test::ManualClock>(true);
    for (const std::optional<std::uint8_t> reply :
         {std::optional<std::uint8_t>(0x1C), std::optional<std::uint8_t>()}) {
        tovrin_test::UdpResponder server("127.0.0.8", reply);

        EXPECT_EQ(run([&]() { return probe_udp(server.endpoint(), services); }), std::nullopt);
        // Every probe makes its three attempts, answered or not (the last may still be on its way).
        EXPECT_TRUE(tovrin_test::eventually([&] { return server.received().size() >= 3; }));
        EXPECT_EQ(server.received().size(), 3u);
    }
}

// Accepts TCP connections on 127.0.0.x port 443 (tests run as root) and counts them.
class TcpCounter {
  public:
    explicit TcpCounter(const std::string& address)
        : acceptor_(io_, asio::ip::tcp::endpoint(make_address(address), kEstimatePort)) {
        // An accept has to be pending before run() starts, because run() returns as soon as no
        // work is left.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TcpCounter() {
        // The pending accept would keep run() going, so stop() must come before join().
        io_.stop();
        thread_.join();
    }
    [[nodiscard]] int accepted() const { return accepted_; }

  private:
    void accept() {
        // The socket is a by-value parameter and closes when the handler returns, so just the
        // connection is counted. One accept serves one connection, hence the handler starts the
        // next.
        acceptor_.async_accept([this](std::error_code ec, asio::ip::tcp::socket) {
            if (!ec) {
                ++accepted_;
                accept();
            }
        });
    }
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

class PingServersTest : public ProbeTest {
  protected:
    PingServersTest() {
        // Replaces name lookup with the addresses table and records the names asked for, in order.
        // host is taken by value so that the coroutine's frame owns it.
        services.resolve = [this](std::string host,
                                  std::uint16_t port) -> rt::Task<tovrin_net::services::ResolveResult> {
            {
                std::lock_guard lock(mutex);
                looked_up.push_back(host);
            }
            EXPECT_EQ(port, kEstimatePort);
            const auto found = addresses.find(host);
            if (found == addresses.end()) {
                co_return std::unexpected(std::string("no such host"));
            }
            // The found address comes first and has to be the one measured, because a TcpCounter
            // bound to it sees no connection made to 127.0.0.1.
            co_return std::vector<asio::ip::address>{make_address(found->second), make_address("127.0.0.1")};
        };
    }

    std::vector<PingResult> ping(std::vector<std::string> hosts, std::map<std::string, std::string> servers) {
        return run([&]() { return ping_servers(hosts, servers, services); });
    }

    std::map<std::string, std::string> addresses;
    std::mutex mutex;
    std::vector<std::string> looked_up;
};

TEST_F(PingServersTest, ExactHostsComeFirstAndSharedAddressesAreMeasuredOnce) {
    tovrin_test::UdpResponder game("127.0.0.21", 0x06);
    TcpCounter portal("127.0.0.22");
    addresses = {{"eu1.drakensang.com", "127.0.0.22"}, {"eu2.drakensang.com", "127.0.0.22"}};

    // eu3 is the one host with a usable server address and moves to the front. eu4 has a name
    // where a literal is needed, and the key EU1 differs in case from the host asked for, so eu4
    // and eu1 stay with the estimates, which keep the order of the request.
    const auto pings = ping({"eu1.drakensang.com", "bad host", "eu2.drakensang.com", "eu3.drakensang.com",
                             "eu4.drakensang.com", "evil.example", "drakensang.com", "x.drakensang.com."},
                            {{"eu3.drakensang.com", game.address_text()},
                             {"eu4.drakensang.com", "eu4.drakensang.com:7777"},
                             {"EU1.drakensang.com", game.address_text()}});

    ASSERT_EQ(pings.size(), 8u);
    EXPECT_EQ(pings[0].host, "eu3.drakensang.com");
    EXPECT_TRUE(pings[0].exact);
    EXPECT_TRUE(pings[0].ms.has_value());
    const std::vector<std::string> estimated{"eu1.drakensang.com", "bad host",     "eu2.drakensang.com",
                                             "eu4.drakensang.com", "evil.example", "drakensang.com",
                                             "x.drakensang.com."};
    for (std::size_t i = 0; i < estimated.size(); ++i) {
        EXPECT_EQ(pings[i + 1].host, estimated[i]);
        EXPECT_FALSE(pings[i + 1].exact);
    }
    // Both hosts of 127.0.0.22 share one measurement of three connections.
    EXPECT_TRUE(pings[1].ms.has_value());
    EXPECT_EQ(pings[1].ms, pings[3].ms);
    EXPECT_TRUE(tovrin_test::eventually([&] { return portal.accepted() >= 3; }));
    // Three and not six: eu2 reused the time measured for eu1.
    EXPECT_EQ(portal.accepted(), 3);
    // Hosts outside the game's domain or not plain host names are never looked up.
    for (std::size_t i : {2u, 4u, 5u, 6u, 7u}) {
        // Index 4 is eu4, which is looked up but has no entry in addresses.
        EXPECT_EQ(pings[i].ms, std::nullopt) << pings[i].host;
    }
    EXPECT_EQ(looked_up,
              (std::vector<std::string>{"eu1.drakensang.com", "eu2.drakensang.com", "eu4.drakensang.com"}));
    EXPECT_TRUE(tovrin_test::eventually([&] { return game.received().size() >= 3; }));
    EXPECT_EQ(game.received().size(), 3u);
}

TEST_F(PingServersTest, AtMost64HostsAreMeasuredAndNoneGivesNone) {
    EXPECT_TRUE(ping({}, {}).empty());

    std::vector<std::string> hosts;
    for (int i = 0; i < 65; ++i) {
        // These names lie outside the game's domain and need no lookup, so just the cap is at
        // work: w0 to w63 stay and w64 is dropped.
        hosts.push_back("w" + std::to_string(i) + ".example");
    }
    const auto pings = ping(hosts, {});
    ASSERT_EQ(pings.size(), 64u);
    EXPECT_EQ(pings.back().host, "w63.example");
}

} // namespace
