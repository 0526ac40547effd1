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
// file counters as they are, and the speed already smoothed (by the preparation's progress ticker).
[[nodiscard]] Progress progress_from_counts(std::uint64_t bytes_done, std::uint64_t bytes_total,
                                            std::uint32_t files_done, std::uint32_t files_total,
                                            std::uint32_t linked, std::uint32_t failed,
                                            std::uint32_t kib_per_sec);

} // namespace tovrin_launcher::dto
