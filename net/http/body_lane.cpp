#include "net/http/body_lane.hpp"

#include "core/runtime/oneshot.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <exception>
#include <utility>

namespace tovrin_net::http::detail {

namespace rt = tovrin_core::runtime;
namespace hash = tovrin_core::hash;

namespace {

// The lanes' buffers, shared by the process: a lane lives for one file, and a fresh buffer for every file
// would cost fresh pages (page faults, zeroing) every time.
class BufferPool {
  public:
    std::string take() {
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                std::string buffer = std::move(free_.back());
                free_.pop_back();
                return buffer;
            }
        }
        std::string buffer;
        buffer.reserve(kLanePiece);
        return buffer;
    }
    void give(std::string buffer) {
        buffer.clear();
        std::lock_guard lock(mutex_);
        if (free_.size() < kKept && buffer.capacity() >= kLanePiece) {
            free_.push_back(std::move(buffer));
        }
    }

  private:
    // Enough for every transfer of a busy sync to have one filling and one being written.
    static constexpr std::size_t kKept = 32;
    std::mutex mutex_;
    std::vector<std::string> free_;
};

BufferPool& buffers() {
    static BufferPool pool;
    return pool;
}

} // namespace

BodyLane::BodyLane(BodyTargetMaker make)
    : strand_(asio::make_strand(rt::blocking_pool().get_executor())), make_(std::move(make)) {}

void BodyLane::expect(std::optional<std::uint64_t> length) {
    if (length && *length <= kConcludeHere && *length > 0 && !handed_on_ && gathering_.empty()) {
        // The buffer holds more than the whole body from the start and never grows: the mill may read the
        // bytes where they lie while more arrive behind them.
        whole_ = true;
        if (gathering_.capacity() < kConcludeHere) {
            gathering_ = buffers().take();
        }
    }
}

void BodyLane::push(std::string_view bytes) {
    if (whole_) {
        if (bytes.size() > kConcludeHere - gathering_.size()) {
            overlong_ = true;
            return;
        }
        gathering_.append(bytes);
        if (gathering_.size() - offered_ >= kOfferAt) {
            offer();
        }
        return;
    }
    while (!bytes.empty()) {
        if (gathering_.capacity() < kLanePiece) {
            gathering_ = buffers().take();
        }
        const std::size_t n = std::min(bytes.size(), kLanePiece - gathering_.size());
        gathering_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (gathering_.size() == kLanePiece) {
            hand_on();
        }
    }
}

bool BodyLane::holds_back() {
    if (queued_.load() < kLaneHigh) {
        return false;
    }
    waiting_.store(true);
    // The lane may have caught up between the two looks; it resumes the transfer only if it saw the flag.
    if (queued_.load() <= kLaneLow && waiting_.exchange(false)) {
        return false;
    }
    // The pieces the lane has passed on may wait in the mill for others to fill a pass: they are wanted now.
    asio::post(strand_, [self = shared_from_this()] { hash::Md5Mill::shared().hurry(self->md5_); });
    return true;
}

void BodyLane::hand_on() {
    if (gathering_.empty()) {
        return;
    }
    handed_on_ = true;
    queued_.fetch_add(gathering_.size());
    asio::post(strand_, [self = shared_from_this(), piece = std::move(gathering_)]() mutable {
        self->take(std::move(piece));
    });
    gathering_ = Buffer();
}

void BodyLane::offer() {
    const auto* data = reinterpret_cast<const std::uint8_t*>(gathering_.data());
    hash::Md5Mill::shared().hash_view(md5_, hash::ByteView(data + offered_, gathering_.size() - offered_));
    offered_ = gathering_.size();
}

void BodyLane::let_go() {
    whole_ = false;
    hash::Md5Mill::shared().finish(md5_,
                                   [self = shared_from_this(), buffer = std::exchange(gathering_, Buffer())](
                                       hash::Md5Bytes) mutable { buffers().give(std::move(buffer)); });
}

std::expected<void, NetError> BodyLane::conclude(const hash::Md5Bytes& actual, const Md5Digest& expected,
                                                 std::string url) {
    whole_ = false;
    Buffer body = std::exchange(gathering_, Buffer());
    if (overlong_) {
        buffers().give(std::move(body));
        target_.reset();
        return std::unexpected(NetError::TooLarge{std::move(url)});
    }
    store(body);
    buffers().give(std::move(body));
    return settle(actual, expected, std::move(url));
}

void BodyLane::take(Buffer piece) {
    const std::size_t size = piece.size();
    pass(std::move(piece), size);
}

void BodyLane::release(std::size_t size) {
    if (queued_.fetch_sub(size) - size <= kLaneLow && waiting_.exchange(false) && resume_) {
        resume_();
    }
}

void BodyLane::pass(Buffer piece, std::size_t counted) {
    if (dropped_.load(std::memory_order_relaxed)) {
        target_.reset();
        buffers().give(std::move(piece));
        if (counted != 0) {
            release(counted);
        }
        return;
    }
    store(piece);
    // The piece counts as waiting until it is hashed too: a lagging mill holds the transfer back as well.
    hash::Md5Mill::shared().hash(md5_, std::move(piece), [self = shared_from_this(), counted](Buffer back) {
        buffers().give(std::move(back));
        if (counted != 0) {
            self->release(counted);
        }
    });
}

void BodyLane::store(const Buffer& piece) {
    if (failure_) {
        return; // later pieces are only hashed
    }
    try {
        if (!made_) {
            made_ = true;
            auto made = make_();
            if (made) {
                target_ = std::move(*made);
            } else {
                failure_ = std::move(made.error());
            }
        }
        if (target_) {
            if (auto written = target_->write(piece); !written) {
                failure_ = std::move(written.error());
                target_.reset();
            }
        }
    } catch (...) {
        failure_ = NetError::Background{rt::exception_text(std::current_exception())};
        target_.reset();
    }
}

std::expected<void, NetError> BodyLane::settle(const hash::Md5Bytes& actual, const Md5Digest& expected,
                                               std::string url) {
    std::expected<void, NetError> outcome;
    if (Md5Digest{actual} != expected) {
        outcome = std::unexpected(NetError::Md5Mismatch{std::move(url), expected, Md5Digest{actual}});
    } else if (failure_) {
        outcome = std::unexpected(std::move(*failure_));
    } else {
        try {
            if (!made_) {
                // An empty body: no piece made the target yet.
                made_ = true;
                auto made = make_();
                if (!made) {
                    outcome = std::unexpected(std::move(made.error()));
                } else {
                    target_ = std::move(*made);
                }
            }
            if (outcome && target_) {
                outcome = target_->finish();
            }
        } catch (...) {
            outcome = std::unexpected(NetError::Background{rt::exception_text(std::current_exception())});
        }
    }
    target_.reset();
    return outcome;
}

Task<std::expected<void, NetError>> BodyLane::finish(Md5Digest expected, std::string url) {
    using Outcome = std::expected<void, NetError>;
    if (whole_) {
        if (gathering_.size() > offered_) {
            offer();
        }
        auto [tx, rx] = rt::oneshot<hash::Md5Bytes>();
        hash::Md5Mill::shared().finish(md5_, [self = shared_from_this(), tx = std::move(tx)](
                                                 hash::Md5Bytes actual) mutable { (void)tx.send(actual); });
        // Mostly this thread hashed what was left; else the thread at the mill is about to.
        auto actual = rx.try_receive();
        if (!actual) {
            actual = co_await rx.receive();
        }
        if (!actual) {
            let_go();
            co_return std::unexpected(NetError::Background{"the MD5 mill ended without an answer"});
        }
        co_return conclude(*actual, expected, std::move(url));
    }
    if (!handed_on_ && gathering_.size() <= kConcludeHere) {
        // Nothing was handed on: the lane has never run. A small file costs less to hash and write here
        // than the thread hand-offs of the lane and the mill.
        Buffer last = std::exchange(gathering_, Buffer());
        md5_.update(hash::ByteView(reinterpret_cast<const std::uint8_t*>(last.data()), last.size()));
        store(last);
        buffers().give(std::move(last));
        co_return settle(md5_.finish(), expected, std::move(url));
    }
    auto [tx, rx] = rt::oneshot<Outcome>();
    // The last piece goes with the check: a body of one piece costs one hand-off to the lane.
    asio::post(strand_, [self = shared_from_this(), last = std::exchange(gathering_, Buffer()), expected,
                         url = std::move(url), tx = std::move(tx)]() mutable {
        if (!last.empty()) {
            self->pass(std::move(last), 0);
        }
        // The digest comes once the mill has hashed every piece; the check and the target's finish go
        // back to the lane (at once when this thread is the one that hashed).
        hash::Md5Mill::shared().finish(self->md5_, [self, expected, url = std::move(url),
                                                    tx = std::move(tx)](hash::Md5Bytes actual) mutable {
            asio::dispatch(self->strand_,
                           [self, actual, expected, url = std::move(url), tx = std::move(tx)]() mutable {
                               (void)tx.send(self->settle(actual, expected, std::move(url)));
                           });
        });
    });
    auto received = co_await rx.receive();
    if (!received) {
        co_return std::unexpected(NetError::Background{"the body's lane ended without an answer"});
    }
    co_return std::move(*received);
}

void BodyLane::drop() {
    target_.reset();
    // Pieces of this body that still wait in the mill are not needed: hash them now, so that their buffers
    // come back instead of waiting for others to fill a pass.
    hash::Md5Mill::shared().finish(md5_, [self = shared_from_this()](hash::Md5Bytes) {});
}

void BodyLane::abandon() {
    dropped_.store(true, std::memory_order_relaxed);
    if (whole_) {
        let_go();
        return;
    }
    buffers().give(std::exchange(gathering_, Buffer()));
    asio::post(strand_, [self = shared_from_this()] { self->drop(); });
}

Task<void> BodyLane::close() {
    dropped_.store(true, std::memory_order_relaxed);
    if (whole_) {
        let_go(); // nothing was written: no target was made
        co_return;
    }
    buffers().give(std::exchange(gathering_, Buffer()));
    auto [tx, rx] = rt::oneshot<bool>();
    asio::post(strand_, [self = shared_from_this(), tx = std::move(tx)]() mutable {
        self->drop();
        (void)tx.send(true);
    });
    (void)co_await rx.receive();
}

} // namespace tovrin_net::http::detail
