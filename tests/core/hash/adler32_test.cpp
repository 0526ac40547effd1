/*
 * Checks two implementations of the Adler-32 checksum against each other and against a plain
 * reference that reduces its sums after every byte. A published value comes first, then many
 * lengths, offsets and starting checks, and last a long input fed in pieces. The only state is the
 * check itself, which each call takes in and returns, so a result can be the start of the next
 * call.
 */
#include "core/hash/adler32.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

namespace {

using tovrin_core::hash::adler32;
using tovrin_core::hash::adler32_bytewise;
using tovrin_core::hash::kAdler32Start;

// Only a view: the text must outlive it, as string literals do.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The definition, reduced after every byte.
std::uint32_t by_the_book(std::uint32_t adler, std::span<const std::uint8_t> bytes) {
    // The low half holds the byte sum and the high half the sum of those sums. From a start of 1,
    // the byte 'a' (97) gives s1 = 98 and s2 = 98, so 0x00620062.
    std::uint32_t s1 = adler & 0xffff;
    std::uint32_t s2 = adler >> 16;
    for (const std::uint8_t b : bytes) {
        s1 = (s1 + b) % 65521;
        s2 = (s2 + s1) % 65521;
    }
    return (s2 << 16) | s1;
}

TEST(Adler32, KnownValues) {
    EXPECT_EQ(adler32(kAdler32Start, bytes_of("")), 1u);
    EXPECT_EQ(adler32(kAdler32Start, bytes_of("Wikipedia")), 0x11E60398u);
    EXPECT_EQ(adler32_bytewise(kAdler32Start, bytes_of("Wikipedia")), 0x11E60398u);
}

TEST(Adler32, EveryLengthAndStartAgreesWithTheDefinition) {
    // Room for the longest length from the furthest offset below.
    constexpr std::size_t kRoom = 40000 + 8;
    // A fixed seed gives the same bytes in every run, so a failure can be repeated.
    std::mt19937 rng(5);
    std::vector<std::uint8_t> random(kRoom);
    for (auto& b : random) {
        b = static_cast<std::uint8_t>(rng());
    }
    // All bytes 255 drive the sums highest between two reductions.
    const std::vector<std::uint8_t> highest(kRoom, 0xff);
    const std::span<const std::uint8_t> sources[] = {random, highest};
    for (const auto source : sources) {
        // With bytes of 255 and the largest reduced start, 5552 is the most that 32-bit sums can
        // take before a reduction: s2 reaches 4294690200, and one byte more would overflow. The
        // lengths lie on both sides of that.
        for (const std::size_t length :
             {std::size_t{1}, std::size_t{31}, std::size_t{32}, std::size_t{33}, std::size_t{100},
              std::size_t{5535}, std::size_t{5536}, std::size_t{5551}, std::size_t{5552}, std::size_t{5553},
              std::size_t{11104}, std::size_t{39999}}) {
            // Unaligned starts, and checks begun elsewhere (the largest sums included).
            for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
                // 0xfff0fff0 has 65520 in both halves, the largest value that a reduced sum can
                // have.
                for (const std::uint32_t start : {kAdler32Start, 0xfff0fff0u, 0x12345678u % 65521u}) {
                    const auto bytes = source.subspan(offset, length);
                    EXPECT_EQ(adler32(start, bytes), by_the_book(start, bytes))
                        << length << " bytes from " << offset << ", start " << start;
                    EXPECT_EQ(adler32_bytewise(start, bytes), by_the_book(start, bytes)) << length;
                }
            }
        }
    }
}

TEST(Adler32, PiecesCutAnywhereGiveTheCheckOfTheWhole) {
    std::mt19937 rng(11);
    std::vector<std::uint8_t> bytes(100000);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    const std::uint32_t whole = by_the_book(kAdler32Start, bytes);
    std::uint32_t check = kAdler32Start;
    std::span<const std::uint8_t> rest(bytes);
    while (!rest.empty()) {
        // Lengths run from 0 to 8999, so a piece may be empty and must then leave the check as it
        // is.
        const std::size_t n = std::min<std::size_t>(rest.size(), rng() % 9000);
        check = adler32(check, rest.first(n));
        rest = rest.subspan(n);
    }
    EXPECT_EQ(check, whole);
}

} // namespace
