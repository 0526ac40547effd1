// A "__ZN" container unpacked piece by piece: every cut of every container, valid or not, gives what
// unpack_container gives for the whole, and the output arrives in bounded pieces.
#include "net/store/formats.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <expected>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>

namespace fmts = tovrin_net::store;
using fmts::Bytes;
using fmts::ByteView;
using fmts::ContainerUnpacker;
using fmts::kUnpackPiece;
using tovrin_net::ContainerError;

namespace {

Bytes bytes_of(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Bytes that pack to about a quarter of their size: long enough streams to span many pieces both ways.
Bytes four_letters(std::size_t size) {
    // The fixed seed gives the same bytes on each run and for each call, so two calls with one
    // size yield equal data. The table below relies on this for its "whole number of pieces" case.
    std::mt19937 rng(11);
    Bytes out(size);
    for (auto& b : out) {
        // Four equally likely letters carry 2 bits of information per 8-bit byte, hence the packed
        // size of about a quarter.
        b = static_cast<std::uint8_t>('a' + (rng() & 3));
    }
    return out;
}

// Builds a container whose declared size need not fit its stream. The head is the four magic bytes
// and the size in little-endian order: 268435457 is 0x10000001 and becomes 01 00 00 10.
Bytes with_head(std::uint32_t declared, ByteView stream) {
    Bytes b = {0x5F, 0x5F, 0x5A, 0x4E};
    for (int shift = 0; shift < 32; shift += 8) {
        b.push_back(static_cast<std::uint8_t>(declared >> shift));
    }
    b.insert(b.end(), stream.begin(), stream.end());
    return b;
}

// A zlib stream of `data` that is cut off at a byte boundary after the data, without its final block or
// check, so that bytes of one's own choosing can follow.
Bytes open_zlib_stream(const Bytes& data) {
    z_stream strm{};
    EXPECT_EQ(deflateInit(&strm, 6), Z_OK);
    // The extra 64 bytes leave room for the marker of the flush, which the bound for a finished
    // stream need not cover.
    Bytes out(deflateBound(&strm, data.size()) + 64);
    // zlib's input pointer is not const by default, but deflate only reads through it.
    strm.next_in = const_cast<Bytef*>(data.data());
    strm.avail_in = static_cast<uInt>(data.size());
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    // A sync flush writes out all pending data and ends with an empty stored block on a byte
    // boundary. The next byte that is appended is thus read as the start of a new block.
    EXPECT_EQ(deflate(&strm, Z_SYNC_FLUSH), Z_OK);
    out.resize(out.size() - strm.avail_out);
    // The result is not checked: zlib reports a data error when a stream is freed before it was
    // finished, which is the case here.
    deflateEnd(&strm);
    return out;
}

Bytes appended(Bytes b, std::initializer_list<std::uint8_t> more) {
    b.insert(b.end(), more);
    return b;
}

// The bytes, or the error's text.
using Outcome = std::variant<Bytes, std::string>;

Outcome whole(const Bytes& input) {
    auto r = fmts::unpack_container(input);
    // Errors are reduced to their display text, so one comparison covers both the kind of error
    // and its numbers.
    return r ? Outcome(std::move(*r)) : Outcome(r.error().display());
}

// Feeds `input` in pieces of the sizes `next` gives (zero among them), up to the first error.
Outcome in_pieces(const Bytes& input, const std::function<std::size_t()>& next) {
    Bytes out;
    std::vector<std::size_t> sizes;
    // The sink copies each piece at once and returns true, which asks for more. The sizes are kept
    // for the check of the piece lengths below.
    ContainerUnpacker unpacker([&](ByteView piece) {
        sizes.push_back(piece.size());
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    // A default expected<void> holds success, so the loop starts. With empty input it never runs,
    // and finish() alone reports the missing header.
    std::expected<void, ContainerError> r;
    for (std::size_t at = 0; r && at < input.size();) {
        // Cutting to what remains lets a caller ask for the largest possible size to feed
        // everything at once. A size of zero feeds an empty view and makes no progress, so next
        // must give a larger number sooner or later.
        const std::size_t n = std::min(next(), input.size() - at);
        r = unpacker.feed(ByteView(input).subspan(at, n));
        at += n;
    }
    if (r) {
        r = unpacker.finish();
    } else {
        // Here finish() is called after a failed feed and must repeat the same error, not replace
        // it with one about a stream cut short.
        EXPECT_EQ(unpacker.finish(), r) << "an error is final";
    }
    EXPECT_FALSE(unpacker.stopped());
    // Whole pieces but for the last, which holds at least one byte.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        if (i + 1 < sizes.size()) {
            EXPECT_EQ(sizes[i], kUnpackPiece) << "piece " << i;
        } else {
            EXPECT_TRUE(sizes[i] > 0 && sizes[i] <= kUnpackPiece) << "last piece " << sizes[i];
        }
    }
    return r ? Outcome(std::move(out)) : Outcome(r.error().display());
}

} // namespace

TEST(ContainerUnpacker, AnyCutGivesWhatTheWholeGives) {
    const Bytes small = bytes_of("a table of contents\nline|f|0123456789abcdef0123456789abcdef\n");
    const Bytes large = four_letters(4 * kUnpackPiece + 12345);
    const Bytes packed = fmts::pack_container(large);
    const ByteView stream = ByteView(packed).subspan(fmts::kContainerHeaderLen);
    const Bytes open = open_zlib_stream(large);
    Bytes bad_check = packed;
    // The last byte belongs to the zlib checksum, so the data itself unpacks in full and the error
    // appears only at the very end.
    bad_check.back() ^= 0xFF;
    const Bytes cut_short(packed.begin(), packed.end() - 1000);
    const std::uint32_t large_size = static_cast<std::uint32_t>(large.size());

    struct Case {
        std::string what;
        Bytes input;
        Outcome expected;
    };
    // Expected numbers come from a piece of 262144 bytes: four pieces and 12345 make 1060921.
    // Output beyond the declared size is counted for one byte only, so 524289 declared gives
    // 524290 unpacked. The appended 0x07 is binary 111: a final block with the reserved type 3.
    // Five bytes with a wrong magic report the magic, not the length, because four bytes are
    // enough to judge it.
    const std::vector<Case> cases = {
        {"small", fmts::pack_container(small), small},
        {"several pieces", packed, large},
        {"a whole number of pieces", fmts::pack_container(four_letters(2 * kUnpackPiece)),
         four_letters(2 * kUnpackPiece)},
        {"empty payload", fmts::pack_container({}), Bytes{}},
        {"trailing bytes", appended(packed, {0x78, 0x9C, 1, 2, 3}), large},
        {"nothing", {}, "0-byte input is shorter than the container header"},
        {"three bytes", {0x5F, 0x5F, 0x5A}, "3-byte input is shorter than the container header"},
        {"seven bytes",
         {0x5F, 0x5F, 0x5A, 0x4E, 0, 0, 0},
         "7-byte input is shorter than the container header"},
        {"wrong magic, short", {0, 1, 2, 3, 4}, "bad magic [00, 01, 02, 03], expected [5f, 5f, 5a, 4e]"},
        {"wrong magic", appended({0x5F, 0x32, 0x5A, 0x4E}, {1, 0, 0, 0, 0x78, 0x9C}),
         "bad magic [5f, 32, 5a, 4e], expected [5f, 5f, 5a, 4e]"},
        {"declared over the cap", with_head(268435457, stream),
         "declared size 268435457 exceeds the 268435456-byte cap"},
        {"not zlib", with_head(8, bytes_of("abcdefgh")), "corrupt stream: incorrect header check"},
        {"corrupt after many pieces", appended(with_head(large_size, open), {0x07}),
         "corrupt stream: invalid block type"},
        {"checksum", bad_check, "corrupt stream: incorrect data check"},
        {"stream cut short", cut_short, "corrupt stream: unexpected end of zlib stream"},
        {"no stream at all", with_head(0, {}), "corrupt stream: unexpected end of zlib stream"},
        {"longer than declared", with_head(2 * kUnpackPiece + 1, stream),
         "unpacked 524290 bytes, header declared 524289"},
        {"longer than an empty declaration", with_head(0, stream), "unpacked 1 bytes, header declared 0"},
        {"shorter than declared", with_head(large_size + 1, stream),
         "unpacked 1060921 bytes, header declared 1060922"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(whole(c.input), c.expected) << c.what;
        EXPECT_EQ(in_pieces(c.input, [] { return std::numeric_limits<std::size_t>::max(); }), c.expected)
            << c.what << ", whole";
        EXPECT_EQ(in_pieces(c.input, [] { return std::size_t{1}; }), c.expected)
            << c.what << ", 1-byte pieces";
        // A new generator for each case makes its cuts independent of the cases before it, so a
        // failure repeats when the table changes.
        std::mt19937 rng(5);
        // Sizes from 0 to 64 KiB, small ones as often as large ones.
        const auto random_cut = [&rng] {
            // The limit is a power of two from 2 to 65536, each equally likely. For example, a
            // limit of 2 gives sizes 0 or 1, and a limit of 65536 gives sizes up to 65535.
            const std::size_t limit = std::size_t{2} << (rng() % 16);
            return static_cast<std::size_t>(rng() % limit);
        };
        EXPECT_EQ(in_pieces(c.input, random_cut), c.expected) << c.what << ", random pieces";
    }
}

TEST(ContainerUnpacker, KnowsTheDeclaredSizeOnceTheHeadChecks) {
    struct Case {
        Bytes input;
        std::optional<std::uint32_t> declared;
    };
    const std::vector<Case> cases = {
        {fmts::pack_container(bytes_of("abc")), 3},
        {with_head(268435456, {}), 268435456},
        {with_head(268435457, {}), std::nullopt},
    };
    for (const auto& c : cases) {
        ContainerUnpacker unpacker([](ByteView) { return true; });
        // The head is fed byte by byte, and the size must stay unknown until its last byte is in.
        // The third case exceeds the cap by one: that last feed is refused, so its result is
        // ignored, and no size is ever declared.
        for (std::size_t i = 0; i < fmts::kContainerHeaderLen; ++i) {
            EXPECT_EQ(unpacker.declared(), std::nullopt) << "after " << i << " bytes";
            (void)unpacker.feed(ByteView(c.input).subspan(i, 1));
        }
        EXPECT_EQ(unpacker.declared(), c.declared);
    }
}

TEST(ContainerUnpacker, AStoppedOutputGetsNothingMore) {
    const ContainerError stopped = ContainerError::Corrupt{"stopped"};
    struct Case {
        std::string what;
        Bytes input;
    };
    const std::vector<Case> cases = {
        // The first piece fills the buffer in the middle of the stream.
        {"stopped mid-stream", fmts::pack_container(four_letters(3 * kUnpackPiece))},
        // The only piece is handed out when the stream ends.
        {"stopped at the end", fmts::pack_container(bytes_of("short"))},
    };
    for (const auto& c : cases) {
        int calls = 0;
        ContainerUnpacker unpacker([&](ByteView) {
            ++calls;
            // Returning false tells the unpacker to stop. It must then report the error above and
            // not call the sink again.
            return false;
        });
        std::expected<void, ContainerError> r;
        std::size_t at = 0;
        // The step runs after a failing feed too, so at then lies behind the piece that failed.
        // For the short container, the first step takes it past the end of the input, hence the
        // check before the further feed below.
        for (; r && at < c.input.size(); at += 1000) {
            r = unpacker.feed(
                ByteView(c.input).subspan(at, std::min<std::size_t>(1000, c.input.size() - at)));
        }
        // The loop never calls finish(), so in both cases it was feed that returned the error,
        // also where the only piece came at the end of the stream.
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), stopped) << c.what;
        EXPECT_TRUE(unpacker.stopped()) << c.what;
        if (at < c.input.size()) {
            EXPECT_EQ(unpacker.feed(ByteView(c.input).subspan(at)), r) << c.what;
        }
        EXPECT_EQ(unpacker.finish(), r) << c.what;
        EXPECT_EQ(calls, 1) << c.what;
    }
}
