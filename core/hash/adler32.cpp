/*
 * Keeps two sums modulo kBase, s1 of the bytes and s2 of s1 after each byte, and returns them
 * packed with s2 in the upper half. adler32 chooses between a 32-byte AVX2 loop and a byte loop.
 * Both continue from the `adler` passed in, so a buffer may be checked in pieces.
 */
#include "core/hash/adler32.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstddef>

namespace tovrin_core::hash {

namespace {

constexpr std::uint32_t kBase = 65521;
// The most bytes after which the sums, started below kBase, still fit in 32 bits (zlib's NMAX).
constexpr std::size_t kMostBeforeModulo = 5552;
constexpr std::size_t kVector = 32;

[[gnu::target("avx2")]] std::uint32_t adler32_avx2(std::uint32_t adler, const std::uint8_t* p,
                                                   std::size_t n) {
    std::uint64_t s1 = adler & 0xffff;
    std::uint64_t s2 = adler >> 16;
    // Byte i of a 32-byte block counts 32 - i times into s2 by the block's end.
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17,
                                             16, 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);
    const __m256i zero = _mm256_setzero_si256();
    while (n >= kVector) {
        // Whole vectors within the limit: 5552 / 32 gives 173 blocks, 5536 bytes, a round. The
        // 32-bit additions cannot overflow in that span: a lane of `before` stays below 31
        // million.
        const std::size_t blocks = std::min(n, kMostBeforeModulo) / kVector;
        __m256i sums = zero;     // the bytes' sum, in four 64-bit lanes
        __m256i before = zero;   // `sums` before each block, added up
        __m256i weighted = zero; // the bytes times their weights, in eight 32-bit lanes
        for (std::size_t b = 0; b < blocks; ++b) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b * kVector));
            // Comes before `sums` takes in this block: each earlier byte counts 32 more times into
            // s2 here, while the block's own bytes are left to the weights.
            before = _mm256_add_epi32(before, sums);
            sums = _mm256_add_epi32(sums, _mm256_sad_epu8(v, zero));
            // A pair of products is at most 255 * (32 + 31) = 16065, so the saturating 16-bit
            // addition never saturates.
            weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(v, weights), ones));
        }
        alignas(32) std::uint32_t lanes[3][8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[0]), sums);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[1]), before);
        _mm256_store_si256(reinterpret_cast<__m256i*>(lanes[2]), weighted);
        std::uint64_t added = 0;
        std::uint64_t prior = 0;
        std::uint64_t weights_sum = 0;
        for (int i = 0; i < 8; ++i) {
            added += lanes[0][i];
            prior += lanes[1][i];
            weights_sum += lanes[2][i];
        }
        // Needs s1 as it was before these blocks, so it precedes the addition to s1.
        s2 += s1 * kVector * blocks + kVector * prior + weights_sum;
        s1 += added;
        s1 %= kBase;
        s2 %= kBase;
        p += blocks * kVector;
        n -= blocks * kVector;
    }
    for (; n > 0; --n) {
        s1 += *p++;
        s2 += s1;
    }
    return static_cast<std::uint32_t>(((s2 % kBase) << 16) | (s1 % kBase));
}

} // namespace

// From adler 1, the bytes 1 and 2 take s1 to 2, 4 and s2 to 2, 6: the result is 0x00060004. Empty
// input returns `adler` unchanged.
std::uint32_t adler32_bytewise(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
    std::uint32_t s1 = adler & 0xffff;
    std::uint32_t s2 = adler >> 16;
    while (!bytes.empty()) {
        const std::size_t n = std::min(bytes.size(), kMostBeforeModulo);
        for (const std::uint8_t b : bytes.first(n)) {
            s1 += b;
            s2 += s1;
        }
        s1 %= kBase;
        s2 %= kBase;
        bytes = bytes.subspan(n);
    }
    return (s2 << 16) | s1;
}

std::uint32_t adler32(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? adler32_avx2(adler, bytes.data(), bytes.size()) : adler32_bytewise(adler, bytes);
}

} // namespace tovrin_core::hash
