#include "core/hash/md5.hpp"
#include "core/hash/md5_mill.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace tovrin_core::hash;

namespace {

std::string hex(const Md5Bytes& d) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const auto b : d) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

ByteView view(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The reference: OpenSSL's MD5.
std::string reference(std::string_view bytes) {
    Md5Bytes d{};
    unsigned int len = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), d.data(), &len, EVP_md5(), nullptr), 1);
    return hex(d);
}

std::string random_bytes(std::mt19937& rng, std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng());
    }
    return s;
}

std::vector<Md5Kernel> available_kernels() {
    std::vector<Md5Kernel> kernels;
    for (const auto k : {Md5Kernel::Scalar, Md5Kernel::Avx2, Md5Kernel::Avx512}) {
        if (md5_kernel_available(k)) {
            kernels.push_back(k);
        }
    }
    return kernels;
}

} // namespace

TEST(Md5Stream, KnownDigestsWholeAndByteByByte) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases) {
        Md5Stream whole;
        whole.update(view(text));
        EXPECT_EQ(hex(whole.finish()), digest) << text;
        Md5Stream bytewise;
        for (std::size_t i = 0; i < text.size(); ++i) {
            bytewise.update(view(text).subspan(i, 1));
            bytewise.update({}); // nothing, not even an address
        }
        EXPECT_EQ(hex(bytewise.finish()), digest) << text;
        // finish starts over
        EXPECT_EQ(hex(bytewise.finish()), "d41d8cd98f00b204e9800998ecf8427e");
    }
}

TEST(Md5Stream, LengthsAroundThePaddingMatchOpenSsl) {
    std::mt19937 rng(7);
    for (const std::size_t n : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 100000u}) {
        const std::string bytes = random_bytes(rng, n);
        Md5Stream stream;
        // in uneven pieces
        for (std::size_t at = 0, step = 1; at < n; at += step, step = step * 3 % 97 + 1) {
            stream.update(view(bytes).subspan(at, std::min(step, n - at)));
        }
        EXPECT_EQ(hex(stream.finish()), reference(bytes)) << n;
    }
}

// Every kernel this processor runs gives each stream the digest it gets alone, for any number of streams
// (fewer lanes than the kernel has, exactly as many, and more, so every width of pass runs), after a begun
// block and with a tail.
TEST(Md5SideBySide, EveryKernelMatchesEachStreamAlone) {
    std::mt19937 rng(11);
    for (const auto kernel : available_kernels()) {
        for (const std::size_t count : {1u, 2u, 3u, 7u, 8u, 9u, 16u, 17u, 20u, 33u}) {
            for (const std::size_t blocks : {1u, 3u, 40u}) {
                std::vector<std::string> heads, bodies, tails;
                std::vector<Md5Stream> streams(count);
                std::vector<Md5Stream*> pointers;
                std::vector<const std::uint8_t*> data;
                for (std::size_t s = 0; s < count; ++s) {
                    heads.push_back(random_bytes(rng, s % 3 == 0 ? 0 : (s * 13) % 64));
                    bodies.push_back(
                        random_bytes(rng, (blocks + 1) * kMd5Block + 40)); // room for a head's top-up
                    tails.push_back(random_bytes(rng, s % 70));
                }
                for (std::size_t s = 0; s < count; ++s) {
                    streams[s].update(view(heads[s]));
                    const ByteView rest = streams[s].top_up(view(bodies[s]));
                    ASSERT_TRUE(streams[s].aligned());
                    ASSERT_GE(rest.size(), blocks * kMd5Block);
                    pointers.push_back(&streams[s]);
                    data.push_back(rest.data());
                }
                md5_side_by_side(pointers, data, blocks, kernel);
                for (std::size_t s = 0; s < count; ++s) {
                    const auto used = static_cast<std::size_t>(data[s] - view(bodies[s]).data());
                    streams[s].update(view(bodies[s]).subspan(used + blocks * kMd5Block));
                    streams[s].update(view(tails[s]));
                    EXPECT_EQ(hex(streams[s].finish()), reference(heads[s] + bodies[s] + tails[s]))
                        << "kernel " << static_cast<int>(kernel) << ", " << count << " streams, " << blocks
                        << " blocks, stream " << s;
                }
            }
        }
    }
}

// Whole buffers of mixed lengths, hashed together: they end at different points of the side-by-side passes,
// some short of one block.
TEST(Md5Mill, WholeBuffersOfMixedLengthsGetTheirOwnDigestsWithEveryKernel) {
    std::mt19937 rng(5);
    const std::size_t lengths[] = {0, 1, 63, 64, 65, 127, 640, 4096, 4100, 27000, 40000, 65536};
    for (const auto kernel : available_kernels()) {
        Md5Mill mill(kernel);
        for (const std::size_t count : {0u, 1u, 2u, 5u, 12u, 16u, 17u, 40u}) {
            std::vector<std::string> buffers;
            for (std::size_t i = 0; i < count; ++i) {
                buffers.push_back(random_bytes(rng, lengths[(i * 7 + count) % std::size(lengths)]));
            }
            std::vector<Md5Stream> streams(count);
            std::vector<std::string> digests(count);
            std::vector<Md5Mill::Whole> wholes;
            for (std::size_t i = 0; i < count; ++i) {
                wholes.push_back(Md5Mill::Whole{&streams[i], buffers[i], [](std::string) {},
                                                [&digests, i](Md5Bytes d) { digests[i] = hex(d); }});
            }
            mill.hash_together(std::move(wholes));
            for (std::size_t i = 0; i < count; ++i) {
                EXPECT_EQ(digests[i], reference(buffers[i]))
                    << "kernel " << static_cast<int>(kernel) << ", " << count << " buffers, buffer " << i
                    << " of " << buffers[i].size() << " bytes";
            }
        }
    }
}

// Digests asked for together: each stream gets its own, with pieces of any length still waiting, or none.
TEST(Md5Mill, DigestsAskedForTogetherAreEachTheirStreams) {
    std::mt19937 rng(17);
    for (const auto kernel : available_kernels()) {
        SCOPED_TRACE(static_cast<int>(kernel));
        Md5Mill mill(kernel);
        std::vector<Md5Stream> streams(11);
        std::vector<std::string> whole(streams.size());
        for (std::size_t s = 0; s < streams.size(); ++s) {
            for (std::size_t k = 0; k < s % 4; ++k) {
                std::string piece = random_bytes(rng, 1 + (s * 7919 + k * 104729) % 300000);
                whole[s] += piece;
                mill.hash(streams[s], std::move(piece), [](std::string) {});
            }
        }
        std::vector<std::string> digests(streams.size());
        std::vector<Md5Mill::Ending> ends;
        for (std::size_t s = 0; s < streams.size(); ++s) {
            ends.push_back({&streams[s], [&digests, s](Md5Bytes d) { digests[s] = hex(d); }});
        }
        mill.finish_together(std::move(ends));
        for (std::size_t s = 0; s < streams.size(); ++s) {
            EXPECT_EQ(digests[s], reference(whole[s])) << "stream " << s;
        }
    }
}

// Whole buffers hashed together, beside another stream's waiting pieces: each gets its own digest after its
// buffer came back intact, and a stream that goes with its `finished` (as a small body's does) is not touched
// after.
TEST(Md5Mill, WholeBuffersHashedTogetherGetTheirOwnDigests) {
    std::mt19937 rng(23);
    for (const auto kernel : available_kernels()) {
        SCOPED_TRACE(static_cast<int>(kernel));
        Md5Mill mill(kernel);
        Md5Stream large;
        std::string large_whole;
        for (int k = 0; k < 2; ++k) {
            std::string piece = random_bytes(rng, 200000 + 7 * k);
            large_whole += piece;
            mill.hash(large, std::move(piece), [](std::string) {});
        }
        struct Owned {
            Md5Stream stream;
            std::string back;
        };
        const std::size_t count = 21; // more than the widest pass: lanes that end go to the next
        std::vector<std::string> buffers;
        std::vector<std::string> digests(count);
        std::vector<std::string> backs(count);
        std::vector<Md5Mill::Whole> wholes;
        for (std::size_t i = 0; i < count; ++i) {
            buffers.push_back(random_bytes(rng, (i * 7919) % 70000));
            auto owned = std::make_shared<Owned>();
            wholes.push_back(Md5Mill::Whole{&owned->stream, buffers.back(),
                                            [owned](std::string back) { owned->back = std::move(back); },
                                            [owned, &digests, &backs, i](Md5Bytes d) {
                                                digests[i] = hex(d);
                                                backs[i] = owned->back; // handed back before the digest
                                            }});
        }
        mill.hash_together(std::move(wholes)); // the last holder of each stream is its `finished`
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(digests[i], reference(buffers[i])) << "buffer " << i;
            EXPECT_EQ(backs[i], buffers[i]) << "buffer " << i;
        }
        std::string digest;
        mill.finish(large, [&](Md5Bytes d) { digest = hex(d); });
        EXPECT_EQ(digest, reference(large_whole));
    }
}

// After a pass of all streams, the long pieces of the few streams left wait for others to come rather than
// fill passes of a few lanes, which cost as much as full ones; their digests, once asked for, are right.
TEST(Md5Mill, PiecesLeftAfterAPassOfAllWaitForMore) {
    for (const auto kernel : available_kernels()) {
        if (md5_lanes(kernel) == 1) {
            continue; // the scalar kernel never waits
        }
        SCOPED_TRACE(static_cast<int>(kernel));
        Md5Mill mill(kernel);
        const std::size_t enough = Md5Mill::enough_streams(kernel);
        const std::size_t lasting = md5_fewest_side_by_side(kernel); // enough for a pass side by side
        ASSERT_LT(lasting, enough);
        std::vector<Md5Stream> streams(enough);
        std::vector<std::string> bytes(enough);
        std::size_t hashed = 0;
        const auto count = [&](std::string) { ++hashed; };
        for (std::size_t s = 0; s < enough; ++s) {
            // The first `lasting` streams' pieces outlast the pass the short ones end in.
            bytes[s] = std::string(s < lasting ? 200000 + s : 1000, static_cast<char>('a' + s));
            mill.hash(streams[s], bytes[s], count);
        }
        EXPECT_EQ(hashed, enough - lasting);
        for (std::size_t s = 0; s < enough; ++s) {
            std::string digest;
            mill.finish(streams[s], [&](Md5Bytes d) { digest = hex(d); });
            EXPECT_EQ(digest, reference(bytes[s])) << "stream " << s;
        }
        EXPECT_EQ(hashed, enough);
    }
}

namespace {

// Hands in the pieces of many streams, from several threads at once, and collects the digests.
struct MillRun {
    Md5Mill& mill;
    std::vector<std::vector<std::string>> pieces; // per stream
    std::vector<Md5Stream> streams;
    std::vector<std::string> digests;
    std::vector<std::vector<std::string>> returned; // pieces handed back, per stream
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t finished = 0;

    MillRun(Md5Mill& m, std::mt19937& rng, std::size_t count)
        : mill(m), streams(count), digests(count), returned(count) {
        const std::size_t sizes[] = {0, 1, 63, 64, 65, 1000, 4096, 70000, 300000};
        for (std::size_t s = 0; s < count; ++s) {
            std::vector<std::string> own;
            for (std::size_t k = rng() % 6; k > 0; --k) {
                own.push_back(random_bytes(rng, sizes[rng() % std::size(sizes)]));
            }
            pieces.push_back(std::move(own));
        }
    }

    void hand_in(std::size_t s) {
        for (const auto& piece : pieces[s]) {
            mill.hash(streams[s], piece, [this, s](std::string back) {
                std::lock_guard lock(mutex);
                returned[s].push_back(std::move(back));
            });
        }
        mill.finish(streams[s], [this, s](Md5Bytes digest) {
            std::lock_guard lock(mutex);
            digests[s] = hex(digest);
            ++finished;
            cv.notify_all();
        });
    }

    void wait_and_check() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == streams.size(); }));
        for (std::size_t s = 0; s < streams.size(); ++s) {
            std::string whole;
            for (const auto& p : pieces[s]) {
                whole += p;
            }
            EXPECT_EQ(digests[s], reference(whole)) << "stream " << s;
            EXPECT_EQ(returned[s], pieces[s]) << "stream " << s; // every piece back, in order
        }
    }
};

} // namespace

TEST(Md5Mill, PiecesFromManyThreadsGiveEachStreamItsDigest) {
    std::mt19937 rng(5);
    for (const auto kernel : available_kernels()) {
        Md5Mill mill(kernel);
        for (int round = 0; round < 3; ++round) {
            MillRun run(mill, rng, 40);
            std::vector<std::thread> threads;
            for (std::size_t t = 0; t < 8; ++t) {
                threads.emplace_back([&run, t] {
                    for (std::size_t s = t; s < run.streams.size(); s += 8) {
                        run.hand_in(s);
                    }
                });
            }
            for (auto& thread : threads) {
                thread.join();
            }
            run.wait_and_check();
        }
    }
}

// A callback may hand in more work, as a lane does when its piece is back: the mill takes it in the same
// drain instead of deadlocking or dropping it.
TEST(Md5Mill, CallbacksMayHandInMore) {
    Md5Mill mill;
    Md5Stream first, second;
    std::string first_digest, second_digest;
    const std::string a(100000, 'a'), b(70001, 'b');
    mill.hash(first, a, [&](std::string) {
        mill.hash(second, b, [](std::string) {});
        mill.finish(second, [&](Md5Bytes d) { second_digest = hex(d); });
    });
    mill.finish(first, [&](Md5Bytes d) { first_digest = hex(d); });
    // all on this thread, before finish returned
    EXPECT_EQ(first_digest, reference(a));
    EXPECT_EQ(second_digest, reference(b));
}

// Pieces wait until enough streams have some (as many as the kernel has lanes), or one stream has
// Md5Mill::kCrowded waiting; the piece that makes them enough has a pass made before it returns. A digest
// asked for, or a hurry, hashes that stream's pieces, and the first waiting piece of the others only when
// they make the pass wide enough for the kernel to hash side by side. The scalar kernel never waits.
TEST(Md5Mill, PiecesWaitUntilTheyAreWorthAPass) {
    constexpr std::size_t k = Md5Mill::kCrowded;
    for (const auto kernel : available_kernels()) {
        SCOPED_TRACE(static_cast<int>(kernel));
        Md5Mill mill(kernel);
        const bool waits = md5_lanes(kernel) > 1;
        const std::size_t half = Md5Mill::enough_streams(kernel);
        std::vector<Md5Stream> streams(half + 2);
        std::size_t hashed = 0;
        const auto count = [&](std::string) { ++hashed; };
        const std::string x(5000, 'x');
        for (std::size_t s = 0; s + 1 < half; ++s) {
            mill.hash(streams[s], x, count);
        }
        EXPECT_EQ(hashed, waits ? 0u : half - 1);
        mill.hash(streams[half - 1], x, count);
        EXPECT_EQ(hashed, half);

        Md5Stream& busy = streams[half];
        for (std::size_t p = 0; p + 1 < k; ++p) {
            mill.hash(busy, std::string(3000, 'z'), count);
        }
        EXPECT_EQ(hashed, waits ? half : half + k - 1);
        mill.hash(busy, std::string(3000, 'z'), count); // one piece too many of one stream: its first goes
        EXPECT_EQ(hashed, waits ? half + 1 : half + k);

        Md5Stream& other = streams[half + 1];
        mill.hash(other, "w", count);
        mill.hash(streams[0], "abc", count);
        EXPECT_EQ(hashed, waits ? half + 1 : half + k + 2);
        // The digest's pass hashes "abc"; busy's and other's first pieces ride along where three streams are
        // worth a side-by-side pass, and wait otherwise.
        const bool ride = md5_fewest_side_by_side(kernel) <= 3;
        std::string digest;
        mill.finish(streams[0], [&](Md5Bytes d) { digest = hex(d); });
        EXPECT_EQ(digest, reference(x + "abc"));
        EXPECT_EQ(hashed, !waits ? half + k + 2 : ride ? half + 4 : half + 2);
        mill.hurry(other); // a hurry with one other stream waiting takes nothing along
        EXPECT_EQ(hashed, !waits ? half + k + 2 : ride ? half + 4 : half + 3);
        mill.hurry(busy);
        EXPECT_EQ(hashed, half + k + 2);
        for (std::size_t s = 1; s < streams.size(); ++s) {
            mill.finish(streams[s], [](Md5Bytes) {});
        }
    }
}
