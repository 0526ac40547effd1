/*
 * Turns two successive readings of the sync's counters into a stage change and a smoothed speed.
 * Each call of `tick` compares the counters with those kept from the previous call and then
 * replaces them, so one ticker belongs to one sync and its calls must come in time order.
 */
#include "launcher/state/ticker.hpp"

#include <cmath>
#include <limits>

namespace tovrin_launcher::state {

namespace {
using tovrin_net::sync::SyncPhase;
constexpr double kU32Max = std::numeric_limits<std::uint32_t>::max();
} // namespace

std::optional<PhaseStage> phase_stage(SyncPhase phase) {
    switch (phase) {
    case SyncPhase::Index:
        return PhaseStage{dto::Stage::Indexing, false};
    case SyncPhase::Required:
        return PhaseStage{dto::Stage::Required, false};
    case SyncPhase::Optional:
        return PhaseStage{dto::Stage::Optional, true};
    case SyncPhase::Loose:
        return PhaseStage{dto::Stage::Loose, true};
    case SyncPhase::Done:
        return PhaseStage{dto::Stage::Ready, true};
    case SyncPhase::Idle:
        break;
    }
    return std::nullopt;
}

ProgressTicker::Tick ProgressTicker::tick(const tovrin_net::sync::ProgressSnapshot& counters, TimePoint now) {
    Tick out;
    // A value outside the known phases counts as no phase, which never differs from the start.
    const auto stage = phase_stage(counters.phase);
    const SyncPhase phase = stage ? counters.phase : SyncPhase::Idle;
    if (phase != last_phase_) {
        last_phase_ = phase;
        out.entered = stage;
    }

    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(now - last_tick_);
    // At least one millisecond, so that two ticks at the same instant do not divide by zero.
    const double elapsed = std::max(static_cast<double>(span.count()) / 1e9, 0.001);
    // A counter that went back gives 0 instead of wrapping around to a huge unsigned value.
    const std::uint64_t delta = counters.bytes_done > last_bytes_ ? counters.bytes_done - last_bytes_ : 0;
    const std::uint64_t delta_kib = delta / 1024;
    const double sample =
        0.3 *
        (delta_kib > std::numeric_limits<std::uint32_t>::max() ? kU32Max : static_cast<double>(delta_kib));
    // Seven tenths old speed, three tenths new: at 1000 KiB/s, 400 KiB in 0.2 s (2000 KiB/s) gives
    // 700 + 120 / 0.2 = 1300.
    rate_ = std::fma(rate_, 0.7, sample / elapsed);
    last_tick_ = now;
    last_bytes_ = counters.bytes_done;

    const double rounded = std::round(rate_);
    // The negated test also sends NaN to 0; casting NaN or a value beyond the range would be
    // undefined.
    const std::uint32_t kib_per_sec = !(rounded > 0.0)     ? 0
                                      : rounded >= kU32Max ? std::numeric_limits<std::uint32_t>::max()
                                                           : static_cast<std::uint32_t>(rounded);
    out.progress =
        dto::progress_from_counts(counters.bytes_done, counters.bytes_total, counters.files_done,
                                  counters.files_total, counters.linked, counters.failed, kib_per_sec);
    return out;
}

} // namespace tovrin_launcher::state
