// The preparation's progress ticker: every 200 ms while the sync runs it reads the sync's counters and says
// whether the sync entered another phase (a "prep" to emit) and what "progress" to emit, with the download
// speed smoothed so that it does not jump with each chunk. Pure arithmetic: the task owns the timer.
#pragma once

#include "core/runtime/runtime.hpp"
#include "launcher/dto/dto.hpp"
#include "net/sync/records.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tovrin_launcher::state {

inline constexpr std::chrono::milliseconds kTickPeriod{200};

// The stage a sync phase shows and whether a game may start in it.
struct PhaseStage {
    dto::Stage stage = dto::Stage::Connecting;
    bool can_play = false;

    friend bool operator==(const PhaseStage&, const PhaseStage&) = default;
};

// Index, Required, Optional, Loose and Done as stages; none for any other value.
[[nodiscard]] std::optional<PhaseStage> phase_stage(tovrin_net::sync::SyncPhase phase);

class ProgressTicker {
  public:
    using TimePoint = tovrin_core::runtime::TimePoint;

    // Starts with no phase, no bytes and no speed at the moment the sync starts.
    explicit ProgressTicker(TimePoint start) : last_tick_(start) {}

    struct Tick {
        std::optional<PhaseStage> entered; // set when the phase differs from the last tick's
        dto::Progress progress;
    };

    [[nodiscard]] Tick tick(const tovrin_net::sync::ProgressSnapshot& counters, TimePoint now);

    // KiB per second, not yet rounded.
    [[nodiscard]] double rate() const { return rate_; }

  private:
    TimePoint last_tick_;
    std::uint64_t last_bytes_ = 0;
    double rate_ = 0.0;
    tovrin_net::sync::SyncPhase last_phase_ = tovrin_net::sync::SyncPhase::Idle;
};

} // namespace tovrin_launcher::state
