/*
 * Hashes MD5 blocks either for one stream in ordinary registers or for up to sixteen streams at
 * once, one per lane of a vector register. The 64 steps are written once, in a template over the
 * word type, and both ways run them. For a vector pass the next block of each stream is first
 * transposed, so that register j holds word j of every stream; the chaining words are loaded
 * before the pass and stored back after it. A stream's own methods handle partial blocks, the byte
 * count and the final padding, while the side-by-side functions take whole blocks only and add to
 * the count themselves.
 */
#include "core/hash/md5.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

namespace tovrin_core::hash {

// The digest and the length field in finish() are copied out in native byte order too, and MD5
// defines both as little-endian.
static_assert(std::endian::native == std::endian::little, "the kernels read message words in place");

namespace {

// One vector register of 32-bit lanes, as the compiler's vector extension; the kernels below are compiled
// for the instruction set that gives it native width.
using Lanes16 = std::uint32_t __attribute__((vector_size(64)));
using Lanes8 = std::uint32_t __attribute__((vector_size(32)));

// The four round functions, written with as few operations as they allow, and the step. Macros rather than
// functions: they take vector registers, which have no common calling convention across instruction sets.
#define TOVRIN_MD5_F(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
// Picks bit by bit without a branch: where d has a 1 the result is c ^ (b ^ c) = b, where it has a
// 0 the result is c. F does the same with b choosing between c and d.
#define TOVRIN_MD5_G(b, c, d) ((c) ^ ((d) & ((b) ^ (c))))
#define TOVRIN_MD5_H(b, c, d) ((b) ^ (c) ^ (d))
#define TOVRIN_MD5_I(b, c, d) ((c) ^ ((b) | ~(d)))
// `auto` keeps the lane type, so the same text works on one word or a whole register. The two
// shifts make a left rotation; s runs from 4 to 23 here, so neither shift count reaches 32, which
// would be undefined for a 32-bit word. The first argument is overwritten and must be a variable.
#define TOVRIN_MD5_STEP(fn, a, b, c, d, x, k, s)                                                             \
    do {                                                                                                     \
        const auto sum = a + TOVRIN_MD5_##fn(b, c, d) + (x) + (k);                                           \
        a = b + ((sum << (s)) | (sum >> (32 - (s))));                                                        \
    } while (false)

// One block: the 64 steps over the message words m[0..15], whatever the lane type.
template <class T> [[gnu::always_inline]] inline void compress(T& a0, T& b0, T& c0, T& d0, const T* m) {
    // Works on copies because the starting values are needed again for the additions at the end.
    T a = a0, b = b0, c = c0, d = d0;
    // The variables are not moved between steps; the argument list turns instead (a b c d, then d
    // a b c, and so on) and is back at its start after four steps. Each step needs the result of
    // the one before it, so the lines cannot be reordered.
    TOVRIN_MD5_STEP(F, a, b, c, d, m[0], 0xd76aa478u, 7);
    TOVRIN_MD5_STEP(F, d, a, b, c, m[1], 0xe8c7b756u, 12);
    TOVRIN_MD5_STEP(F, c, d, a, b, m[2], 0x242070dbu, 17);
    TOVRIN_MD5_STEP(F, b, c, d, a, m[3], 0xc1bdceeeu, 22);
    TOVRIN_MD5_STEP(F, a, b, c, d, m[4], 0xf57c0fafu, 7);
    TOVRIN_MD5_STEP(F, d, a, b, c, m[5], 0x4787c62au, 12);
    TOVRIN_MD5_STEP(F, c, d, a, b, m[6], 0xa8304613u, 17);
    TOVRIN_MD5_STEP(F, b, c, d, a, m[7], 0xfd469501u, 22);
    TOVRIN_MD5_STEP(F, a, b, c, d, m[8], 0x698098d8u, 7);
    TOVRIN_MD5_STEP(F, d, a, b, c, m[9], 0x8b44f7afu, 12);
    TOVRIN_MD5_STEP(F, c, d, a, b, m[10], 0xffff5bb1u, 17);
    TOVRIN_MD5_STEP(F, b, c, d, a, m[11], 0x895cd7beu, 22);
    TOVRIN_MD5_STEP(F, a, b, c, d, m[12], 0x6b901122u, 7);
    TOVRIN_MD5_STEP(F, d, a, b, c, m[13], 0xfd987193u, 12);
    TOVRIN_MD5_STEP(F, c, d, a, b, m[14], 0xa679438eu, 17);
    TOVRIN_MD5_STEP(F, b, c, d, a, m[15], 0x49b40821u, 22);

    // The second round takes the message words from 1 in steps of 5, modulo 16: 1, 6, 11, then 16
    // which is 0.
    TOVRIN_MD5_STEP(G, a, b, c, d, m[1], 0xf61e2562u, 5);
    TOVRIN_MD5_STEP(G, d, a, b, c, m[6], 0xc040b340u, 9);
    TOVRIN_MD5_STEP(G, c, d, a, b, m[11], 0x265e5a51u, 14);
    TOVRIN_MD5_STEP(G, b, c, d, a, m[0], 0xe9b6c7aau, 20);
    TOVRIN_MD5_STEP(G, a, b, c, d, m[5], 0xd62f105du, 5);
    TOVRIN_MD5_STEP(G, d, a, b, c, m[10], 0x02441453u, 9);
    TOVRIN_MD5_STEP(G, c, d, a, b, m[15], 0xd8a1e681u, 14);
    TOVRIN_MD5_STEP(G, b, c, d, a, m[4], 0xe7d3fbc8u, 20);
    TOVRIN_MD5_STEP(G, a, b, c, d, m[9], 0x21e1cde6u, 5);
    TOVRIN_MD5_STEP(G, d, a, b, c, m[14], 0xc33707d6u, 9);
    TOVRIN_MD5_STEP(G, c, d, a, b, m[3], 0xf4d50d87u, 14);
    TOVRIN_MD5_STEP(G, b, c, d, a, m[8], 0x455a14edu, 20);
    TOVRIN_MD5_STEP(G, a, b, c, d, m[13], 0xa9e3e905u, 5);
    TOVRIN_MD5_STEP(G, d, a, b, c, m[2], 0xfcefa3f8u, 9);
    TOVRIN_MD5_STEP(G, c, d, a, b, m[7], 0x676f02d9u, 14);
    TOVRIN_MD5_STEP(G, b, c, d, a, m[12], 0x8d2a4c8au, 20);

    // The third round starts at word 5 and goes in steps of 3: 5, 8, 11, 14, then 17 which is 1.
    TOVRIN_MD5_STEP(H, a, b, c, d, m[5], 0xfffa3942u, 4);
    TOVRIN_MD5_STEP(H, d, a, b, c, m[8], 0x8771f681u, 11);
    TOVRIN_MD5_STEP(H, c, d, a, b, m[11], 0x6d9d6122u, 16);
    TOVRIN_MD5_STEP(H, b, c, d, a, m[14], 0xfde5380cu, 23);
    TOVRIN_MD5_STEP(H, a, b, c, d, m[1], 0xa4beea44u, 4);
    TOVRIN_MD5_STEP(H, d, a, b, c, m[4], 0x4bdecfa9u, 11);
    TOVRIN_MD5_STEP(H, c, d, a, b, m[7], 0xf6bb4b60u, 16);
    TOVRIN_MD5_STEP(H, b, c, d, a, m[10], 0xbebfbc70u, 23);
    TOVRIN_MD5_STEP(H, a, b, c, d, m[13], 0x289b7ec6u, 4);
    TOVRIN_MD5_STEP(H, d, a, b, c, m[0], 0xeaa127fau, 11);
    TOVRIN_MD5_STEP(H, c, d, a, b, m[3], 0xd4ef3085u, 16);
    TOVRIN_MD5_STEP(H, b, c, d, a, m[6], 0x04881d05u, 23);
    TOVRIN_MD5_STEP(H, a, b, c, d, m[9], 0xd9d4d039u, 4);
    TOVRIN_MD5_STEP(H, d, a, b, c, m[12], 0xe6db99e5u, 11);
    TOVRIN_MD5_STEP(H, c, d, a, b, m[15], 0x1fa27cf8u, 16);
    TOVRIN_MD5_STEP(H, b, c, d, a, m[2], 0xc4ac5665u, 23);

    // The fourth round starts at word 0 and goes in steps of 7: 0, 7, 14, then 21 which is 5.
    TOVRIN_MD5_STEP(I, a, b, c, d, m[0], 0xf4292244u, 6);
    TOVRIN_MD5_STEP(I, d, a, b, c, m[7], 0x432aff97u, 10);
    TOVRIN_MD5_STEP(I, c, d, a, b, m[14], 0xab9423a7u, 15);
    TOVRIN_MD5_STEP(I, b, c, d, a, m[5], 0xfc93a039u, 21);
    TOVRIN_MD5_STEP(I, a, b, c, d, m[12], 0x655b59c3u, 6);
    TOVRIN_MD5_STEP(I, d, a, b, c, m[3], 0x8f0ccc92u, 10);
    TOVRIN_MD5_STEP(I, c, d, a, b, m[10], 0xffeff47du, 15);
    TOVRIN_MD5_STEP(I, b, c, d, a, m[1], 0x85845dd1u, 21);
    TOVRIN_MD5_STEP(I, a, b, c, d, m[8], 0x6fa87e4fu, 6);
    TOVRIN_MD5_STEP(I, d, a, b, c, m[15], 0xfe2ce6e0u, 10);
    TOVRIN_MD5_STEP(I, c, d, a, b, m[6], 0xa3014314u, 15);
    TOVRIN_MD5_STEP(I, b, c, d, a, m[13], 0x4e0811a1u, 21);
    TOVRIN_MD5_STEP(I, a, b, c, d, m[4], 0xf7537e82u, 6);
    TOVRIN_MD5_STEP(I, d, a, b, c, m[11], 0xbd3af235u, 10);
    TOVRIN_MD5_STEP(I, c, d, a, b, m[2], 0x2ad7d2bbu, 15);
    TOVRIN_MD5_STEP(I, b, c, d, a, m[9], 0xeb86d391u, 21);
    // Adding the starting values chains this block to the ones before. The sums wrap modulo 2^32,
    // as MD5 requires and unsigned lanes do.
    a0 += a;
    b0 += b;
    c0 += c;
    d0 += d;
}

#undef TOVRIN_MD5_STEP
#undef TOVRIN_MD5_F
#undef TOVRIN_MD5_G
#undef TOVRIN_MD5_H
#undef TOVRIN_MD5_I

// Advances only the chaining words; the caller keeps the stream's length and buffer in step. With
// zero blocks nothing is read or changed.
void scalar_blocks(Md5Stream::Words& w, const std::uint8_t* data, std::size_t blocks) {
    std::uint32_t m[16];
    for (std::size_t k = 0; k < blocks; ++k, data += kMd5Block) {
        // The copy lets `data` have any alignment.
        std::memcpy(m, data, kMd5Block);
        compress(w[0], w[1], w[2], w[3], m);
    }
}

// Lanes without a stream hash this block into words nobody reads.
alignas(64) constexpr std::uint8_t kIdleBlock[kMd5Block] = {};

// Lays the next block of each of 16 streams (at[l]) across the lanes: m[j] holds word j of every stream.
// That is a 16 by 16 transposition of 32-bit words in registers, in the steps of the usual unpack and
// lane-shuffle instructions, written as the compiler's generic shuffles so that one text serves every
// instruction set.
struct Across16 {
    using V = Lanes16;
    using Mask = std::int32_t __attribute__((vector_size(64)));
    static constexpr std::size_t kLanes = 16;

    // Reads a full 64 bytes through each of the 16 pointers, so lanes without a stream need a
    // readable block as well.
    [[gnu::always_inline]] static inline void lay(const std::uint8_t* const* at, V* m) {
        // In these masks 0-15 name words of the first operand and 16-31 words of the second. The
        // four Lo/Hi masks move words only inside each 128-bit quarter; the four after them move
        // whole quarters.
        constexpr Mask kLo32 = {0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25, 12, 28, 13, 29};
        constexpr Mask kHi32 = {2, 18, 3, 19, 6, 22, 7, 23, 10, 26, 11, 27, 14, 30, 15, 31};
        constexpr Mask kLo64 = {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29};
        constexpr Mask kHi64 = {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31};
        constexpr Mask kFront = {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23};
        constexpr Mask kBack = {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31};
        // kEven takes quarters 0 and 2 of each operand, kOdd quarters 1 and 3.
        constexpr Mask kEven = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
        constexpr Mask kOdd = {4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22, 23, 28, 29, 30, 31};
        V r[16];
#pragma GCC unroll 16
        for (std::size_t l = 0; l < 16; ++l) {
            std::memcpy(&r[l], at[l], sizeof(V));
        }
        V t[16];
#pragma GCC unroll 16
        for (std::size_t p = 0; p < 8; ++p) { // rows 2p and 2p+1, word by word
            // Writing r0w1 for word 1 of stream 0, t[0] begins r0w0 r1w0 r0w1 r1w1, and t[1]
            // begins with words 2 and 3 of the same two streams.
            t[2 * p] = __builtin_shuffle(r[2 * p], r[2 * p + 1], kLo32);
            t[2 * p + 1] = __builtin_shuffle(r[2 * p], r[2 * p + 1], kHi32);
        }
        V u[16]; // u[4q + w]: rows 4q..4q+3, word 4k+w in the k-th quarter
#pragma GCC unroll 16
        for (std::size_t q = 0; q < 4; ++q) {
            // Joins pairs of streams into fours: u[0] begins r0w0 r1w0 r2w0 r3w0, and its next
            // quarter holds word 4 of the same four streams.
            u[4 * q + 0] = __builtin_shuffle(t[4 * q], t[4 * q + 2], kLo64);
            u[4 * q + 1] = __builtin_shuffle(t[4 * q], t[4 * q + 2], kHi64);
            u[4 * q + 2] = __builtin_shuffle(t[4 * q + 1], t[4 * q + 3], kLo64);
            u[4 * q + 3] = __builtin_shuffle(t[4 * q + 1], t[4 * q + 3], kHi64);
        }
#pragma GCC unroll 16
        for (std::size_t w = 0; w < 4; ++w) {
            // v0 and v1 cover streams 0-7, v2 and v3 streams 8-15. The front halves hold words w
            // and 4+w, the back halves words 8+w and 12+w, with the quarters of the two words
            // alternating; kEven and kOdd then separate them. For w = 1 this fills m[1], m[5],
            // m[9] and m[13].
            const V v0 = __builtin_shuffle(u[w], u[4 + w], kFront);
            const V v1 = __builtin_shuffle(u[w], u[4 + w], kBack);
            const V v2 = __builtin_shuffle(u[8 + w], u[12 + w], kFront);
            const V v3 = __builtin_shuffle(u[8 + w], u[12 + w], kBack);
            m[w] = __builtin_shuffle(v0, v2, kEven);
            m[4 + w] = __builtin_shuffle(v0, v2, kOdd);
            m[8 + w] = __builtin_shuffle(v1, v3, kEven);
            m[12 + w] = __builtin_shuffle(v1, v3, kOdd);
        }
    }
};

// The same for 8 streams: two 8 by 8 transpositions, words 0-7 and 8-15.
struct Across8 {
    using V = Lanes8;
    using Mask = std::int32_t __attribute__((vector_size(32)));
    static constexpr std::size_t kLanes = 8;

    [[gnu::always_inline]] static inline void lay(const std::uint8_t* const* at, V* m) {
        constexpr Mask kLo32 = {0, 8, 1, 9, 4, 12, 5, 13};
        constexpr Mask kHi32 = {2, 10, 3, 11, 6, 14, 7, 15};
        constexpr Mask kLo64 = {0, 1, 8, 9, 4, 5, 12, 13};
        constexpr Mask kHi64 = {2, 3, 10, 11, 6, 7, 14, 15};
        constexpr Mask kFront = {0, 1, 2, 3, 8, 9, 10, 11};
        constexpr Mask kBack = {4, 5, 6, 7, 12, 13, 14, 15};
#pragma GCC unroll 16
        for (std::size_t half = 0; half < 2; ++half) {
            V r[8];
#pragma GCC unroll 16
            for (std::size_t l = 0; l < 8; ++l) {
                // A register holds half a block, so the second turn starts 32 bytes in and reads
                // words 8-15.
                std::memcpy(&r[l], at[l] + sizeof(V) * half, sizeof(V));
            }
            V t[8];
#pragma GCC unroll 16
            for (std::size_t p = 0; p < 4; ++p) {
                t[2 * p] = __builtin_shuffle(r[2 * p], r[2 * p + 1], kLo32);
                t[2 * p + 1] = __builtin_shuffle(r[2 * p], r[2 * p + 1], kHi32);
            }
            V u[8]; // u[4q + w]: rows 4q..4q+3, word 4k+w in the k-th half
#pragma GCC unroll 16
            for (std::size_t q = 0; q < 2; ++q) {
                u[4 * q + 0] = __builtin_shuffle(t[4 * q], t[4 * q + 2], kLo64);
                u[4 * q + 1] = __builtin_shuffle(t[4 * q], t[4 * q + 2], kHi64);
                u[4 * q + 2] = __builtin_shuffle(t[4 * q + 1], t[4 * q + 3], kLo64);
                u[4 * q + 3] = __builtin_shuffle(t[4 * q + 1], t[4 * q + 3], kHi64);
            }
#pragma GCC unroll 16
            for (std::size_t w = 0; w < 4; ++w) {
                // Two halves are enough here: the front ones hold word w of streams 0-3 and 4-7,
                // the back ones word 4+w. With half = 1 and w = 2 the results are m[10] and m[14].
                m[8 * half + w] = __builtin_shuffle(u[w], u[4 + w], kFront);
                m[8 * half + 4 + w] = __builtin_shuffle(u[w], u[4 + w], kBack);
            }
        }
    }
};

// Up to kLanes streams side by side: lane l carries the words of streams[l].
template <class Across>
[[gnu::always_inline]] inline void lane_blocks(Md5Stream* const* streams, const std::uint8_t* const* data,
                                               std::size_t n, std::size_t blocks) {
    using V = typename Across::V;
    constexpr std::size_t L = Across::kLanes;
    // Lanes from n up keep these zeros as their starting words; their results are never stored.
    V a{}, b{}, c{}, d{};
    const std::uint8_t* at[L];
    // Gathers the chaining words into lanes and copies the data pointers, so the caller's array
    // stays as it was. n must not exceed L, or the streams beyond it would be left out here and
    // indexed out of range below.
    for (std::size_t l = 0; l < L; ++l) {
        if (l < n) {
            const auto& w = streams[l]->words();
            a[l] = w[0];
            b[l] = w[1];
            c[l] = w[2];
            d[l] = w[3];
            at[l] = data[l];
        } else {
            at[l] = kIdleBlock;
        }
    }
    V m[16];
    for (std::size_t k = 0; k < blocks; ++k) {
        Across::lay(at, m);
        compress(a, b, c, d, m);
        // Only lanes with a stream move on. The idle block is a single block long, so its pointer
        // has to stay where it is.
        for (std::size_t l = 0; l < n; ++l) {
            at[l] += kMd5Block;
        }
    }
    // Stores the chaining words but not the length, which md5_side_by_side adds afterwards for
    // every path alike.
    for (std::size_t l = 0; l < n; ++l) {
        auto& w = streams[l]->words();
        w[0] = a[l];
        w[1] = b[l];
        w[2] = c[l];
        w[3] = d[l];
    }
}

// lane_blocks is forced inline, so its body is compiled with this function's instruction set.
// Calling it on a processor without AVX-512 would hit an illegal instruction, so the kernel must
// have been found available first.
[[gnu::target("avx512f")]] void avx512_blocks(Md5Stream* const* streams, const std::uint8_t* const* data,
                                              std::size_t n, std::size_t blocks) {
    lane_blocks<Across16>(streams, data, n, blocks);
}

// Eight lanes with the AVX-512 instructions on 256-bit registers (rotations, three-way logic): half the cost
// of a 16-lane pass, for eight streams or fewer.
[[gnu::target("avx512f,avx512vl")]] void avx512_8_blocks(Md5Stream* const* streams,
                                                         const std::uint8_t* const* data, std::size_t n,
                                                         std::size_t blocks) {
    lane_blocks<Across8>(streams, data, n, blocks);
}

// The same eight-lane code as above, but AVX2 has no 32-bit rotation or three-way logic
// instruction, so a step takes more operations.
[[gnu::target("avx2")]] void avx2_blocks(Md5Stream* const* streams, const std::uint8_t* const* data,
                                         std::size_t n, std::size_t blocks) {
    lane_blocks<Across8>(streams, data, n, blocks);
}

} // namespace

// ------------------------------------------------------------------------------------------------ stream

ByteView Md5Stream::top_up(ByteView bytes) {
    if (buffered_ == 0 || bytes.empty()) {
        return bytes; // an empty view may have no address, which memcpy must not see
    }
    // With 50 bytes waiting and 100 given, 14 are taken, the block is hashed and 86 are returned.
    // With 10 given, all are taken, 60 wait and the returned view is empty.
    const std::size_t take = std::min(kMd5Block - buffered_, bytes.size());
    std::memcpy(buffer_.data() + buffered_, bytes.data(), take);
    buffered_ += take;
    // Counts only the bytes taken; the returned rest is counted by whichever call hashes it.
    length_ += take;
    // A full buffer is hashed at once, so fewer than 64 bytes ever wait between calls. finish()
    // relies on this for the room its first padding byte needs.
    if (buffered_ == kMd5Block) {
        scalar_blocks(words_, buffer_.data(), 1);
        buffered_ = 0;
    }
    return bytes.subspan(take);
}

void Md5Stream::update(ByteView bytes) {
    bytes = top_up(bytes);
    // Needed for more than speed: top_up may have used up the input and left a begun block, and
    // going on would set buffered_ to 0 and lose it. Past this point the buffer is empty.
    if (bytes.empty()) {
        return;
    }
    // Whole blocks are hashed straight from the input and only the tail is copied. For 150 bytes
    // that is 2 blocks, or 128 bytes, with 22 left in the buffer.
    const std::size_t blocks = bytes.size() / kMd5Block;
    scalar_blocks(words_, bytes.data(), blocks);
    length_ += blocks * kMd5Block;
    bytes = bytes.subspan(blocks * kMd5Block);
    std::memcpy(buffer_.data(), bytes.data(), bytes.size());
    buffered_ = bytes.size();
    length_ += bytes.size();
}

Md5Bytes Md5Stream::finish() {
    // Taken from the message length alone, since the padding added below does not count.
    const std::uint64_t bits = length_ * 8;
    buffer_[buffered_++] = 0x80;
    // The last 8 bytes of the final block belong to the length. With 55 bytes waiting, the marker
    // makes 56 and one block is enough; with 56 it makes 57, so this block is filled with zeros
    // and hashed, and the length goes into another.
    if (buffered_ > kMd5Block - 8) {
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
        scalar_blocks(words_, buffer_.data(), 1);
        buffered_ = 0;
    }
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end() - 8, 0);
    std::memcpy(buffer_.data() + kMd5Block - 8, &bits, 8);
    scalar_blocks(words_, buffer_.data(), 1);
    Md5Bytes digest;
    std::memcpy(digest.data(), words_.data(), digest.size());
    const MillCounts mill = mill_; // the mill's, not the digest's: more may wait for the stream
    *this = Md5Stream();
    mill_ = mill;
    return digest;
}

// ------------------------------------------------------------------------------------------------ kernels

bool md5_kernel_available(Md5Kernel kernel) {
    switch (kernel) {
    case Md5Kernel::Scalar:
        return true;
    case Md5Kernel::Avx2:
        return __builtin_cpu_supports("avx2");
    case Md5Kernel::Avx512:
        // Both features are required because this kernel also runs the eight-lane pass, which uses
        // AVX-512 instructions on 256-bit registers.
        return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    }
    return false;
}

Md5Kernel md5_best_kernel() {
    // Found once, on the first call; initialising a local static is thread-safe, so threads may
    // make that call together.
    static const Md5Kernel best = md5_kernel_available(Md5Kernel::Avx512) ? Md5Kernel::Avx512
                                  : md5_kernel_available(Md5Kernel::Avx2) ? Md5Kernel::Avx2
                                                                          : Md5Kernel::Scalar;
    return best;
}

std::size_t md5_lanes(Md5Kernel kernel) {
    switch (kernel) {
    case Md5Kernel::Scalar:
        return 1;
    case Md5Kernel::Avx2:
        return 8;
    case Md5Kernel::Avx512:
        return 16;
    }
    // A value outside the enum counts as one lane. Zero would keep the loop in md5_side_by_side
    // from advancing.
    return 1;
}

std::size_t md5_fewest_side_by_side(Md5Kernel kernel) {
    // A pass costs the same however many lanes carry a stream: with fewer streams, hashing each alone in
    // the scalar registers is faster. Measured per pass against one scalar block: 16 AVX-512 lanes and
    // 8 AVX-512 lanes on 256-bit registers about 2.1 times, 8 AVX2 lanes about 2.8 times.
    switch (kernel) {
    // Two streams hashed alone cost 2 scalar blocks against about 2.1 for a pass, while three cost
    // 3.
    case Md5Kernel::Avx512:
        return 3;
    case Md5Kernel::Avx2:
        return 4;
    case Md5Kernel::Scalar:
        break;
    }
    // No group is this large, so the scalar kernel always hashes its streams one by one.
    return std::numeric_limits<std::size_t>::max();
}

void md5_side_by_side(std::span<Md5Stream* const> streams, std::span<const std::uint8_t* const> data,
                      std::size_t blocks) {
    md5_side_by_side(streams, data, blocks, md5_best_kernel());
}

// Does not check that the kernel is available or that the streams are aligned. Bytes waiting in a
// stream's buffer are not looked at, so a begun block must be completed with top_up first, or the
// bytes would be hashed out of order. A stream may appear only once, since two lanes would start
// from the same words and one result would overwrite the other.
void md5_side_by_side(std::span<Md5Stream* const> streams, std::span<const std::uint8_t* const> data,
                      std::size_t blocks, Md5Kernel kernel) {
    // If one span is longer, its extra entries are ignored.
    const std::size_t count = std::min(streams.size(), data.size());
    const std::size_t lanes = md5_lanes(kernel);
    // Each group is judged by its own size. With AVX-512, 20 streams become one 16-lane pass and
    // one 8-lane pass for the remaining 4; with 18, the last 2 are hashed one by one.
    for (std::size_t first = 0; first < count; first += lanes) {
        const std::size_t n = std::min(lanes, count - first);
        const bool side_by_side = n >= md5_fewest_side_by_side(kernel);
        if (side_by_side && kernel == Md5Kernel::Avx512 && n > 8) {
            avx512_blocks(streams.data() + first, data.data() + first, n, blocks);
        } else if (side_by_side && kernel == Md5Kernel::Avx512) {
            avx512_8_blocks(streams.data() + first, data.data() + first, n, blocks);
        } else if (side_by_side && kernel == Md5Kernel::Avx2) {
            avx2_blocks(streams.data() + first, data.data() + first, n, blocks);
        } else {
            for (std::size_t s = first; s < first + n; ++s) {
                scalar_blocks(streams[s]->words(), data[s], blocks);
            }
        }
    }
    // The kernels change only the chaining words. Without this the length that finish() writes
    // into the padding would be too small and the digest wrong.
    for (Md5Stream* stream : streams.first(count)) {
        stream->count_blocks(blocks);
    }
}

} // namespace tovrin_core::hash
