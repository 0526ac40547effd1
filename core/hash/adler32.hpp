// Adler-32, the check of a zlib stream. zlib's own runs at about one byte per cycle; unpacking a bundle
// checks every unpacked byte, so this one adds 32 bytes at a time with AVX2 where the processor has it.
#pragma once

#include <cstdint>
#include <span>

namespace tovrin_core::hash {

inline constexpr std::uint32_t kAdler32Start = 1;

// The check of the bytes before (`adler`, kAdler32Start for none) followed by `bytes`.
[[nodiscard]] std::uint32_t adler32(std::uint32_t adler, std::span<const std::uint8_t> bytes);

// The same one byte after another, for processors without AVX2 and for comparison.
[[nodiscard]] std::uint32_t adler32_bytewise(std::uint32_t adler, std::span<const std::uint8_t> bytes);

} // namespace tovrin_core::hash
