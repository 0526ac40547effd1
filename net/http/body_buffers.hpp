// The buffers of content bodies (internal to module tovrin_net::http), reused by the whole process: a body
// lives for one file, and a fresh buffer for every file would cost fresh pages (page faults, zeroing) or a
// trip through the allocator every time. Two sizes: the lanes' pieces and whole small bodies.
#pragma once

#include <cstddef>
#include <string>

namespace tovrin_net::http::detail {

inline constexpr std::size_t kPieceBuffer = 256 * 1024;
inline constexpr std::size_t kSmallBuffer = 64 * 1024;

// An empty buffer with room for `capacity` bytes, at most kPieceBuffer.
[[nodiscard]] std::string take_buffer(std::size_t capacity);
// Any thread: the buffer goes back for reuse, or is freed when enough of its size wait already.
void give_buffer(std::string buffer);

} // namespace tovrin_net::http::detail
