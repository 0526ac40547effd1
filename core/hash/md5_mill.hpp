// Hashes the pieces of many MD5 streams side by side, from whichever threads hand them in. Pieces wait until
// enough have come to fill most of the kernel's lanes (streams with waiting work as many as
// `enough_streams`, or three pieces of one stream), or a stream's digest is wanted now. The thread that hands
// in the work that makes them enough then hashes what waits, the first waiting piece of up to one stream per
// lane side by side, pass after pass while the streams left still fill lanes, unless another thread is
// already at it. A digest wanted now takes along the waiting pieces of other streams when they are enough to
// hash side by side. No thread ever waits for another here. (Whole small bodies are hashed side by side in
// batches with `md5_each` instead.)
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

    // How many streams with work waiting make a pass of all streams: three quarters of the kernel's lanes.
    // Passes over the bytes of many bodies arriving side by side then fill most lanes.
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
    std::size_t crowded_ = 0;                  // streams with kPiecesPerStream owned pieces or more
    std::size_t wanted_ = 0;                   // jobs wanted now
    bool sweeping_ = false;                    // the last pass was one of all streams
    std::uint64_t passes_ = 0;
    std::atomic<bool> draining_{false};
};

} // namespace tovrin_core::hash
