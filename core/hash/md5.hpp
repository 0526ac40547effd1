// MD5 of many streams at once. A content sync checks the MD5 of every byte it receives, and one stream's MD5
// is a chain of dependent steps that keeps a processor core busy for about 1.5 s per GiB. The blocks of up to
// 16 streams go through the same steps side by side in the lanes of one vector register (AVX-512, or 8 lanes
// with AVX2), for about the time of one stream's. `Md5Stream` is one stream; `md5_side_by_side` advances
// several by whole blocks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tovrin_core::hash {

using Md5Bytes = std::array<std::uint8_t, 16>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::size_t kMd5Block = 64;

class Md5Stream {
  public:
    // Hashes here, one block after another.
    void update(ByteView bytes);
    // The digest of everything given since the start; then starts over.
    [[nodiscard]] Md5Bytes finish();

    // For hashing side by side: completes a block this stream has begun from the front of `bytes`, and
    // returns the rest, from which whole blocks may go to `md5_side_by_side` (and what is short of a block
    // to `update`).
    [[nodiscard]] ByteView top_up(ByteView bytes);
    // No begun block waits: the next bytes start a block.
    [[nodiscard]] bool aligned() const { return buffered_ == 0; }

    using Words = std::array<std::uint32_t, 4>;
    // The chaining words, for the kernels.
    Words& words() { return words_; }
    void count_blocks(std::size_t blocks) { length_ += blocks * kMd5Block; }

  private:
    friend class Md5Mill;
    // What the mill has waiting for this stream, kept here so that it never has to look the stream up.
    struct MillCounts {
        std::uint32_t jobs = 0;      // waiting jobs of any kind
        std::uint32_t owned = 0;     // owned pieces among them
        std::uint32_t wanted = 0;    // digests or hurries wanted now among them
        std::uint64_t pass_mark = 0; // the last pass that looked at the stream
    };

    static constexpr Words kStart = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};

    MillCounts mill_;
    Words words_ = kStart;
    std::uint64_t length_ = 0; // bytes given so far
    std::array<std::uint8_t, kMd5Block> buffer_{};
    std::size_t buffered_ = 0;
};

enum class Md5Kernel { Scalar, Avx2, Avx512 };

// Whether this processor (and its operating system) runs the kernel.
[[nodiscard]] bool md5_kernel_available(Md5Kernel kernel);
// The widest available kernel and how many streams it hashes in one pass.
[[nodiscard]] Md5Kernel md5_best_kernel();
[[nodiscard]] std::size_t md5_lanes(Md5Kernel kernel);
// The fewest streams a pass of the kernel hashes side by side; fewer are hashed one after another, which is
// faster then.
[[nodiscard]] std::size_t md5_fewest_side_by_side(Md5Kernel kernel);

// Advances each aligned stream streams[i] by `blocks` whole blocks read from data[i]; any number of streams.
void md5_side_by_side(std::span<Md5Stream* const> streams, std::span<const std::uint8_t* const> data,
                      std::size_t blocks);
// The same with a given kernel, which must be available (tests compare the kernels).
void md5_side_by_side(std::span<Md5Stream* const> streams, std::span<const std::uint8_t* const> data,
                      std::size_t blocks, Md5Kernel kernel);

} // namespace tovrin_core::hash
