// The lane of a streamed content body (internal to module tovrin_net::http): the client's strand hands it
// the body as it arrives, in pieces gathered into reused buffers, and the lane writes them in
// order on the blocking worker threads, one piece at a time, and hands each to the process's MD5 mill, which
// hashes the pieces of many bodies side by side. The strand that decrypts every transfer of a mirror then
// only copies each piece once; the hashing and the writes run beside it, and no large body is ever held
// whole. A small body is gathered whole and goes, once complete, to its mirror's batch of small bodies
// (small_bodies.hpp), which hashes and writes it beside others; the digests of large ones are asked for in
// batches too.
#pragma once

#include "core/hash/md5_mill.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/body_buffers.hpp"
#include "net/http/cdn_fetch.hpp"
#include "net/http/small_bodies.hpp"

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::http::detail {

// Pieces handed to the lane are gathered up to this size: fewer hand-offs than curl's pieces of a TLS
// record each, and small enough to stay in the cache between the copy and the hashing.
inline constexpr std::size_t kLanePiece = kPieceBuffer;
// A body that comes faster than its lane can write (a slow disk, busy blocking threads) waits at the
// transfer, not in memory: the transfer holds back while more than kLaneHigh bytes wait for the lane.
inline constexpr std::size_t kLaneHigh = 4 * kLanePiece;
inline constexpr std::size_t kLaneLow = kLanePiece;
// A body no larger than this never needs the lane: it goes to the batch of small bodies, or without one is
// finished by the task that awaits it.
inline constexpr std::size_t kConcludeHere = kSmallBuffer;

// The batches of one mirror's bodies: whole small ones, and the ends of those that went through a lane,
// whose digests are asked for together so that what still waits of their pieces in the MD5 mill is hashed
// side by side. A body of a few pieces is otherwise mostly hashed alone: its last piece follows the others
// closely, and its digest is wanted at once.
struct BodyBatches {
    explicit BodyBatches(Executor ex);

    SmallBodies small;
    std::shared_ptr<Batch<tovrin_core::hash::Md5Mill::Ending>> ends;

    // Ends wait for as many others as one MD5 pass hashes side by side, or this long. The fetch that waits
    // holds no connection meanwhile: a sync keeps a second request waiting for every connection.
    static constexpr std::chrono::microseconds kEndsWait{10000};
};

class BodyLane : public std::enable_shared_from_this<BodyLane> {
  public:
    // Without `batches` (or once they are gone), a small body is finished by the task that awaits it, and a
    // large one's digest is asked for alone.
    BodyLane(BodyTargetMaker make, const std::shared_ptr<BodyBatches>& batches);
    BodyLane(const BodyLane&) = delete;
    BodyLane& operator=(const BodyLane&) = delete;

    // On the client's strand, before the first byte: the length the answer announced, if any.
    void expect(std::optional<std::uint64_t> length);
    // On the client's strand: takes the next bytes of the body.
    void push(std::string_view bytes);

    // On the client's strand: whether the transfer should wait while the lane catches up, because more
    // than kLaneHigh bytes wait for it. `resume` is called, from the lane, once they are down to kLaneLow.
    bool holds_back();
    // Before the transfer starts.
    void set_resume(std::function<void()> resume) { resume_ = std::move(resume); }

    // After the last byte: hands on what is left, then checks the MD5 of the whole body. Success means the
    // target has finished; a mismatch is NetError::Md5Mismatch for `url` and wins over the target's own
    // error, which comes back otherwise. Either way the target is gone when the result arrives.
    Task<std::expected<void, NetError>> finish(Md5Digest expected, std::string url);

    // The attempt has failed: the lane writes nothing more, and drops its target (and with it what was
    // written) once the pieces already handed on have been passed over; returns when it has.
    Task<void> close();

    // The same for an attempt that is being aborted and cannot wait: the lane drops its target by itself.
    void abandon();

  private:
    using Buffer = std::string;

    void hand_on();
    // On the lane: a piece handed on (`counted` bytes of queued_), and the last piece (0).
    void take(Buffer piece);
    void pass(Buffer piece, std::size_t counted);
    void store(const Buffer& piece);
    // The attempt has ended without the body: the target goes.
    void drop();
    // The pieces' bytes are hashed: the transfer may go on.
    void release(std::size_t size);
    // The end of the body, once all of it is hashed: the MD5 check, the target's finish; then the target
    // goes.
    std::expected<void, NetError> settle(const tovrin_core::hash::Md5Bytes& actual, const Md5Digest& expected,
                                         std::string url);

    asio::strand<asio::thread_pool::executor_type> strand_;
    BodyTargetMaker make_;
    // Not owned: a lane can outlive its fetch on a blocking thread (the mill may still hold it), and the
    // batches' timers must end with their owner, before the runtime whose timer service they use.
    std::weak_ptr<BodyBatches> batches_;
    Buffer gathering_;       // on the client's strand
    bool handed_on_ = false; // the lane has work: it must also conclude the body
    bool announced_small_ = false;

    // On the lane.
    tovrin_core::hash::Md5Stream md5_; // hashed by the process's mill
    std::unique_ptr<BodyTarget> target_;
    bool made_ = false;
    std::optional<NetError> failure_; // the target's first error; later pieces are only hashed

    std::function<void()> resume_;
    std::atomic<std::size_t> queued_{0}; // bytes handed on and not yet written and hashed
    std::atomic<bool> waiting_{false};   // the transfer holds back until the lane resumes it
    std::atomic<bool> dropped_{false};
};

} // namespace tovrin_net::http::detail
