/*
 * Looks up the wire names of modes and stages in their tables and narrows 64-bit byte counts to
 * 32-bit KiB figures, without keeping any state.
 */
#include "launcher/dto/counters.hpp"

#include <algorithm>
#include <limits>

namespace tovrin_launcher::dto {

namespace {
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
} // namespace

std::string_view mode_name(Window::Mode mode) {
    return kWindowTable.wire(mode);
}

std::string_view stage_name(Stage stage) {
    return kStageTable.wire(stage);
}

bool stage_can_play(Stage stage) {
    return stage == Stage::Optional || stage == Stage::Loose || stage == Stage::Ready ||
           stage == Stage::Paused;
}

// ------------------------------------------------------------------------------------------ counters

std::uint32_t mirror_kib_per_sec(std::uint64_t speed_key) {
    return kib_saturating(speed_key);
}

std::uint32_t kib_saturating(std::uint64_t bytes) {
    // The limit is applied in 64 bits, before the cast, so nothing wraps: 1023 bytes give 0, 2048
    // give 2 and 2^42 give 4294967295.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(bytes / 1024, kU32Max));
}

// When more is done than the total says, the total rises with it: 4096 bytes done of 2048 become 4
// of 4 KiB.
Progress progress_from_counts(std::uint64_t bytes_done, std::uint64_t bytes_total, std::uint32_t files_done,
                              std::uint32_t files_total, std::uint32_t linked, std::uint32_t failed,
                              std::uint32_t kib_per_sec) {
    return Progress{kib_saturating(bytes_done),
                    kib_saturating(std::max(bytes_total, bytes_done)),
                    files_done,
                    files_total,
                    linked,
                    failed,
                    kib_per_sec};
}

} // namespace tovrin_launcher::dto
