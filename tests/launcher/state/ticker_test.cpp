/*
 * Feeds a progress ticker made-up counters and times and compares each answer with numbers worked
 * out by hand. The speed cases share one helper that keeps a single ticker for a whole list of
 * steps, so each later speed builds on the one before: 0.7 of the old speed plus 0.3 of the new
 * sample, in KiB per second. The phase cases leave time and bytes at zero and look only at the
 * stage reported on entry.
 */
#include "launcher/state/ticker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

using namespace tovrin_launcher::state;
using std::chrono::milliseconds;
using tovrin_launcher::dto::Progress;
using tovrin_launcher::dto::Stage;
using tovrin_net::sync::ProgressSnapshot;
using tovrin_net::sync::SyncPhase;

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t KiB = 1024;

// One tick and its answer: the first two fields go in, the last two are expected to come out.
struct Step {
    milliseconds at; // since the sync started
    ProgressSnapshot counters;
    std::optional<PhaseStage> entered;
    Progress progress;
};

void run(const char* name, const std::vector<Step>& steps) {
    const tovrin_core::runtime::TimePoint start{std::chrono::hours(1)};
    ProgressTicker ticker(start);
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Steps hold offsets from the start, not gaps: 200 and then 400 means 0.2 s between the
        // ticks.
        const auto tick = ticker.tick(steps[i].counters, start + steps[i].at);
        EXPECT_EQ(tick.entered, steps[i].entered) << name << ", tick " << i;
        EXPECT_EQ(tick.progress, steps[i].progress) << name << ", tick " << i;
    }
}

ProgressSnapshot counters(std::uint64_t done, std::uint64_t total, SyncPhase phase = SyncPhase::Required) {
    // The file counts all differ and match the fixed values in shown(), so a mixed-up field fails
    // the comparison.
    return {.bytes_done = done,
            .bytes_total = total,
            .files_done = 1,
            .files_total = 9,
            .linked = 2,
            .failed = 3,
            .phase = phase};
}

Progress shown(std::uint32_t kib_done, std::uint32_t kib_total, std::uint32_t speed) {
    return {kib_done, kib_total, 1, 9, 2, 3, speed};
}

const PhaseStage kRequired{Stage::Required, false};

TEST(ProgressTicker, SmoothsTheSpeedAndReportsPhaseChangesOnce) {
    run("steady download",
        {
            // 100 KiB in 0.2 s: 0.3 * 100 / 0.2 = 150.
            {milliseconds(200), counters(100 * KiB, 1000 * KiB), kRequired, shown(100, 1000, 150)},
            // Another 100 KiB: 150 * 0.7 + 150 = 255.
            {milliseconds(400), counters(200 * KiB, 1000 * KiB), std::nullopt, shown(200, 1000, 255)},
        });
    // Going from 100 back to 50 KiB counts as a sample of zero, not a negative one: 150 * 0.7 =
    // 105.
    run("bytes going back decay the speed",
        {
            {milliseconds(200), counters(100 * KiB, 1000 * KiB), kRequired, shown(100, 1000, 150)},
            {milliseconds(400), counters(50 * KiB, 1000 * KiB), std::nullopt, shown(50, 1000, 105)},
            // The base is now 50 KiB: 10 KiB more in 0.2 s is 15, plus 105 * 0.7 = 73.5, rounded up.
            {milliseconds(600), counters(60 * KiB, 1000 * KiB), std::nullopt, shown(60, 1000, 89)},
        });
    run("a drop to zero decays and rounds the half up",
        {
            {milliseconds(200), counters(100 * KiB, 1000 * KiB), kRequired, shown(100, 1000, 150)},
            {milliseconds(400), counters(200 * KiB, 1000 * KiB), std::nullopt, shown(200, 1000, 255)},
            // 0.7 * 255 = 178.5.
            {milliseconds(600), counters(0, 1000 * KiB), std::nullopt, shown(0, 1000, 179)},
        });
    // 1 KiB in 1 ms is 1000 KiB/s, and 0.3 of that is 300; the next tick only decays it, 300 * 0.7
    // = 210. The total of zero is shown as 1 KiB.
    run("no time between ticks counts as a millisecond",
        {
            {milliseconds(0), counters(1 * KiB, 0), kRequired, shown(1, 1, 300)},
            // A partial KiB is no KiB: only decay.
            {milliseconds(0), counters(1 * KiB + 1023, 0), std::nullopt, shown(1, 1, 210)},
        });
    run("rounding halves away from zero",
        {
            // 0.3 * 5 / 1 s = 1.5.
            {milliseconds(1000), counters(5 * KiB, 10 * KiB), kRequired, shown(5, 10, 2)},
        });
    // 2^43 bytes are 2^33 KiB, more than 32 bits hold; 0.3 of the cut value is 1288490188.5,
    // rounded up. On the second tick the shown count stays at its limit, yet the speed still
    // rises, so the difference has to come from the full counters and not from the clamped ones.
    run("huge counts saturate",
        {
            // More than 2^32 KiB in one second: the sample is 0.3 * 4294967295.
            {milliseconds(1000), counters(std::uint64_t{1} << 43, std::uint64_t{1} << 44), kRequired,
             shown(kMax, kMax, 1288490189)},
            // The speed grows past what 32 bits hold: clamped.
            {milliseconds(1100), counters(std::uint64_t{1} << 44, std::uint64_t{1} << 44), std::nullopt,
             shown(kMax, kMax, kMax)},
        });
}

TEST(ProgressTicker, PhasesAndTheirStages) {
    const struct {
        SyncPhase phase;
        std::optional<PhaseStage> stage;
    } table[] = {
        {SyncPhase::Idle, std::nullopt},
        {SyncPhase::Index, PhaseStage{Stage::Indexing, false}},
        {SyncPhase::Required, PhaseStage{Stage::Required, false}},
        {SyncPhase::Optional, PhaseStage{Stage::Optional, true}},
        {SyncPhase::Loose, PhaseStage{Stage::Loose, true}},
        {SyncPhase::Done, PhaseStage{Stage::Ready, true}},
        {static_cast<SyncPhase>(6), std::nullopt},
        {static_cast<SyncPhase>(255), std::nullopt},
    };
    for (const auto& row : table) {
        EXPECT_EQ(phase_stage(row.phase), row.stage) << static_cast<int>(row.phase);
        // A first tick reports the phase only when it is one of the known ones.
        ProgressTicker ticker(tovrin_core::runtime::TimePoint{});
        // The tick falls on the ticker's own start time with no bytes done, so only the phase
        // varies.
        EXPECT_EQ(ticker.tick(counters(0, 0, row.phase), {}).entered, row.stage);
    }

    // Only changes are reported; a phase outside the table counts as none and reports nothing.
    ProgressTicker ticker(tovrin_core::runtime::TimePoint{});
    // The repeated Index and the unknown 9 must both stay silent, and Optional after the 9 must
    // still be reported.
    const SyncPhase seen[] = {SyncPhase::Index, SyncPhase::Index, static_cast<SyncPhase>(9),
                              SyncPhase::Optional, SyncPhase::Done};
    std::vector<std::optional<PhaseStage>> entered;
    for (const auto phase : seen) {
        entered.push_back(ticker.tick(counters(0, 0, phase), {}).entered);
    }
    const std::vector<std::optional<PhaseStage>> expected{PhaseStage{Stage::Indexing, false}, std::nullopt,
                                                          std::nullopt, PhaseStage{Stage::Optional, true},
                                                          PhaseStage{Stage::Ready, true}};
    EXPECT_EQ(entered, expected);
}

} // namespace
