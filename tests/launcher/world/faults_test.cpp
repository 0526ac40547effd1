// The local game world's mirror faults: what each fault does to an answer, and how often the plan draws
// them.
#include "tools/world/faults.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <string>

namespace {

using namespace tovrin_tools::world;
using tovrin_test::RecordedRequest;
using tovrin_test::Reply;

TEST(WorldFaults, EachFaultSpoilsTheAnswerItsOwnWay) {
    const std::string body(1000, 'a');
    const auto spoiled = [&](Fault fault, std::chrono::milliseconds stall_for = {}) {
        return apply_fault(Reply::bytes(body), fault, stall_for);
    };

    const auto none = spoiled(Fault::None);
    EXPECT_EQ(none.body, body);
    EXPECT_FALSE(none.cut_after || none.stall_after);
    EXPECT_EQ(none.trickle_piece, 0u);

    const auto cut = spoiled(Fault::Cut);
    EXPECT_EQ(cut.body, body);
    EXPECT_EQ(cut.cut_after, 500u);

    const auto corrupt = spoiled(Fault::Corrupt);
    ASSERT_EQ(corrupt.body.size(), body.size());
    std::size_t changed = 0;
    for (std::size_t i = 0; i < body.size(); ++i) {
        changed += corrupt.body[i] != body[i] ? 1 : 0;
    }
    EXPECT_EQ(changed, 1u);
    EXPECT_FALSE(corrupt.cut_after || corrupt.stall_after);

    // Without a length a stall holds the rest until the client gives up; with one it goes on afterwards.
    const auto held = spoiled(Fault::Stall);
    EXPECT_EQ(held.stall_after, 500u);
    const auto paused = spoiled(Fault::Stall, std::chrono::milliseconds(1500));
    EXPECT_FALSE(paused.stall_after);
    EXPECT_EQ(paused.trickle_piece, 500u);
    EXPECT_EQ(paused.trickle_pause, std::chrono::milliseconds(1500));
    EXPECT_EQ(paused.body, body);

    // An empty body stays whole and answerable.
    EXPECT_EQ(apply_fault(Reply::bytes(""), Fault::Corrupt, {}).body, "");
    EXPECT_EQ(apply_fault(Reply::bytes(""), Fault::Stall, std::chrono::milliseconds(5)).trickle_piece, 1u);
}

Fault fault_of(const Reply& reply, const std::string& honest) {
    if (reply.cut_after) {
        return Fault::Cut;
    }
    if (reply.stall_after || reply.trickle_piece > 0) {
        return Fault::Stall;
    }
    return reply.body == honest ? Fault::None : Fault::Corrupt;
}

TEST(WorldFaults, ThePlanDrawsFaultsAtItsRatesAndSparesWhatItMust) {
    const std::string honest_body(64, 'b');
    const auto honest = [&](const RecordedRequest& request) {
        return request.path == "/missing" ? Reply::with_status(404, "gone") : Reply::bytes(honest_body);
    };
    const Faults faults{.seed = 5, .cut = 0.2, .corrupt = 0.3, .stall = 0.1};
    const FaultPlan plan(faults);
    const auto handler = plan.wrap(honest, [](const std::string& path) { return path == "/spared"; });
    // A second mirror of the same plan draws from the same generator.
    const auto other = plan.wrap(honest, [](const std::string&) { return false; });

    constexpr int kDraws = 20000;
    std::map<Fault, int> seen;
    RecordedRequest request;
    request.path = "/file";
    for (int i = 0; i < kDraws; ++i) {
        ++seen[fault_of((i % 2 == 0 ? handler : other)(request), honest_body)];
    }
    // Wide margins: the draws are random, only their shares matter.
    EXPECT_NEAR(seen[Fault::Cut] / double(kDraws), 0.2, 0.03);
    EXPECT_NEAR(seen[Fault::Corrupt] / double(kDraws), 0.3, 0.03);
    EXPECT_NEAR(seen[Fault::Stall] / double(kDraws), 0.1, 0.03);
    EXPECT_NEAR(seen[Fault::None] / double(kDraws), 0.4, 0.03);

    // Spared paths and answers other than 200 are never spoiled.
    for (int i = 0; i < 200; ++i) {
        request.path = "/spared";
        EXPECT_EQ(fault_of(handler(request), honest_body), Fault::None);
        request.path = "/missing";
        const auto missing = handler(request);
        EXPECT_EQ(missing.status, 404);
        EXPECT_EQ(missing.body, "gone");
        EXPECT_FALSE(missing.cut_after || missing.stall_after);
    }

    // The same seed draws the same faults in the same order.
    const FaultPlan again(faults), same(faults);
    const auto a = again.wrap(honest, [](const std::string&) { return false; });
    const auto b = same.wrap(honest, [](const std::string&) { return false; });
    request.path = "/file";
    for (int i = 0; i < 100; ++i) {
        EXPECT_EQ(fault_of(a(request), honest_body), fault_of(b(request), honest_body));
    }

    // Without rates every answer is the honest one.
    const auto clean = FaultPlan(Faults{}).wrap(honest, [](const std::string&) { return false; });
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(fault_of(clean(request), honest_body), Fault::None);
    }
}

} // namespace
