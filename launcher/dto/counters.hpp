// The download counters as the front end sees them: bytes in KiB, the progress record from the sync's
// counters, a mirror's speed, and the smoothed speed of a preparation.
#pragma once

#include "launcher/dto/records.hpp"

#include <cstdint>

namespace tovrin_launcher::dto {

// A mirror's speed key (bytes per second) in KiB per second, saturating at the largest u32.
[[nodiscard]] std::uint32_t mirror_kib_per_sec(std::uint64_t speed_key);

// Bytes in KiB, rounded down, saturating at 4294967295.
[[nodiscard]] std::uint32_t kib_saturating(std::uint64_t bytes);

// The progress record from the sync's counters: KiB from bytes (the total never below what is done), the
// file counters as they are, and the speed already smoothed.
[[nodiscard]] Progress progress_from_counts(std::uint64_t bytes_done, std::uint64_t bytes_total,
                                            std::uint32_t files_done, std::uint32_t files_total,
                                            std::uint32_t linked, std::uint32_t failed,
                                            std::uint32_t kib_per_sec);

// The smoothed download speed of a preparation, sampled every 200 ms while the sync runs:
// smoothed = 0.7 * smoothed + 0.3 * (KiB since the last sample / seconds since it).
class SpeedMeter {
  public:
    // Starts from zero with `bytes_done` as the first sample's base.
    void reset(std::uint64_t bytes_done = 0);
    // Takes a sample and answers the speed to show, KiB per second rounded half away from zero.
    [[nodiscard]] std::uint32_t sample(std::uint64_t bytes_done, double seconds_since_last);

  private:
    double smoothed_ = 0.0;
    std::uint64_t last_bytes_ = 0;
};

} // namespace tovrin_launcher::dto
