#include "launcher/commands/dispatch.hpp"
#include "tests/launcher/state/state_fixture.hpp"
#include "tests/support/udp_responder.hpp"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace tovrin_launcher::commands;
using tovrin_core::env::Environment;

// The "ping" command through the dispatcher: the current environment's recorded game servers pick the
// exact way, and the answer is the page's list of `Ping` objects.
TEST(PingCommand, MeasuresRecordedGameServersExactlyAndAnswersPingObjects) {
    tovrin_test::UdpResponder game("127.0.0.31", 0x06);
    tovrin_test::StateFixture f;
    {
        std::lock_guard lock(f.state->settings_mutex);
        f.state->settings.profiles[Environment::Production].game_servers = {
            {"eu2.example", game.address_text()}};
        // Another environment's record does not count.
        f.state->settings.profiles[Environment::Stablebuild].game_servers = {
            {"eu1.example", game.address_text()}};
    }
    const auto dispatcher = make_dispatcher(f.state);
    std::promise<Answer> answered;
    ASSERT_TRUE(dispatcher->handle("ping", Json{{"hosts", {"eu1.example", "eu2.example"}}},
                                   [&](Answer a) { answered.set_value(std::move(a)); }));
    const auto answer = answered.get_future().get();

    const auto* ok = std::get_if<Ok>(&answer);
    ASSERT_NE(ok, nullptr);
    ASSERT_EQ(ok->value.size(), 2u);
    EXPECT_EQ(ok->value[0]["host"], "eu2.example");
    EXPECT_TRUE(ok->value[0]["ms"].is_number_unsigned());
    EXPECT_EQ(ok->value[0]["exact"], true);
    EXPECT_EQ(ok->value[1].dump(), R"({"host":"eu1.example","ms":null,"exact":false})");
}

} // namespace
