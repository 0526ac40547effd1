// Hashes the pieces of many MD5 streams side by side, from whichever threads hand them in. Pieces wait until
// enough have come to fill the kernel's lanes (streams with waiting work as many as `enough_streams`, or
// `kCrowded` pieces of one stream), or a stream's digest is wanted now. The thread that hands in the work
// that makes them enough then hashes what waits, the first waiting piece of up to one stream per lane side by
// side, pass after pass while enough streams still have work, unless another thread is already at it; what
// is left waits for more. A pass costs as much with a few lanes as with all of them. A digest wanted now
// takes along the waiting pieces of other streams when they are enough to hash side by side. No thread ever
// waits for another here. Whole small buffers come in batches, and their digests are wanted at once: their
// passes take along the waiting pieces of other streams in the lanes they leave free.
#pragma once

#include "core/hash/md5.hpp"

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tovrin_core::hash {

class Md5Mill {
  public:
    // The bytes of a piece; the mill hands them back once they are hashed.
    using Piece = std::string;
    // Run by the thread that hashed the piece or finished the stream; must not throw. They may hand in
    // more work.
    using Hashed = std::move_only_function<void(Piece)>;
    using Finished = std::move_only_function<void(Md5Bytes)>;

    // A stream with this many pieces waiting makes a pass of all streams, however few have work: for a
    // caller that hands in piece after piece without asking for a hurry.
    static constexpr std::size_t kCrowded = 5;
    // How many streams with work waiting make a pass of all streams: as many as the kernel has lanes, since
    // a pass costs the same however many carry a stream. Pieces that wait meanwhile also fill the lanes that
    // the passes made for a digest would leave empty.
    [[nodiscard]] static std::size_t enough_streams(Md5Kernel kernel);

    // The process's mill, with the widest kernel this processor runs.
    static Md5Mill& shared();

    explicit Md5Mill(Md5Kernel kernel = md5_best_kernel());
    Md5Mill(const Md5Mill&) = delete;
    Md5Mill& operator=(const Md5Mill&) = delete;

    // Adds `piece` to `stream`, after the pieces handed in for it before. The stream must stay alive, and
    // not be used elsewhere, until its `finish` has called back. A piece may wait for its stream's finish.
    void hash(Md5Stream& stream, Piece piece, Hashed hashed);
    // The stream's digest once all its pieces are in; the stream then starts over.
    void finish(Md5Stream& stream, Finished finished);
    // The digests of several streams at once: what still waits of their pieces is hashed side by side.
    struct Ending {
        Md5Stream* stream = nullptr;
        Finished finished;
    };
    void finish_together(std::vector<Ending> ends);
    // Whole buffers, each the only piece of its stream: hashed side by side with each other and with whatever
    // else waits, a lane that one of them frees going to the next. `hashed` gets the piece back, then
    // `finished` the stream's digest; the stream must stay alive until then, and may go with `finished`.
    struct Whole {
        Md5Stream* stream = nullptr;
        Piece piece;
        Hashed hashed;
        Finished finished;
    };
    void hash_together(std::vector<Whole> wholes);
    // Hashes the pieces of the stream handed in so far without waiting for others to fill a pass: for one
    // who waits for their buffers.
    void hurry(Md5Stream& stream);

  private:
    struct Job {
        Md5Stream* stream = nullptr;
        Piece piece;         // owned bytes, handed back once hashed
        ByteView bytes;      // what to hash: the piece
        std::size_t at = 0;  // bytes hashed so far
        bool topped = false; // the stream's begun block was completed from this piece
        Hashed hashed;
        Finished finished; // set for the end of a stream
        bool hurry = false;
        bool done = false;

        // Takes `p` as the bytes to hash, to be handed back to `h`.
        void own(Piece p, Hashed h);
        // A mark in the stream's order rather than bytes, its end or a hurry: the stream's earlier pieces
        // are wanted now.
        [[nodiscard]] bool marker() const { return hurry || bool(finished); }
    };

    // Hands in a job for `stream`, filled in by `fill` (under the lock: it only moves what it is given).
    template <class Fill> void submit(Md5Stream& stream, Fill&& fill);
    template <class Fill> void enqueue_locked(Md5Stream& stream, Fill&& fill);
    void count_in_locked(const Job& job);
    void count_out_locked(const Job& job);
    // Whether what waits is worth a pass of all streams, or only of those wanted now.
    enum class Ripe { No, Finishing, All };
    [[nodiscard]] Ripe ripe_locked() const;
    // Hashes until nothing waits, unless another thread is at it.
    void drain();
    // One pass over the first waiting job of up to `lanes` streams; false when nothing waits.
    bool pass();

    const Md5Kernel kernel_;
    const std::size_t lanes_;
    const std::size_t enough_;
    std::mutex mutex_;
    std::deque<std::unique_ptr<Job>> waiting_; // in the order handed in
    std::vector<std::unique_ptr<Job>> spare_;  // jobs to reuse: one allocation less per piece
    std::size_t streams_ = 0;                  // streams with waiting jobs
    std::size_t crowded_ = 0;                  // streams with kCrowded owned pieces or more
    std::size_t wanted_ = 0;                   // jobs wanted now
    std::uint64_t passes_ = 0;
    std::atomic<bool> draining_{false};
};

} // namespace tovrin_core::hash
