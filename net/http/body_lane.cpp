#include "net/http/body_lane.hpp"

#include "core/runtime/oneshot.hpp"

#include <asio/dispatch.hpp>
#include <asio/post.hpp>

#include <exception>
#include <utility>

namespace tovrin_net::http::detail {

namespace rt = tovrin_core::runtime;
namespace hash = tovrin_core::hash;

BodyBatches::BodyBatches(Executor ex)
    : small(ex), ends(std::make_shared<Batch<hash::Md5Mill::Ending>>(
                     std::move(ex), hash::md5_lanes(hash::md5_best_kernel()), kEndsWait,
                     [](std::vector<hash::Md5Mill::Ending> due) {
                         // The hashing goes to a blocking thread, whichever thread the batch left on.
                         asio::post(rt::blocking_pool(), [due = std::move(due)]() mutable {
                             hash::Md5Mill::shared().finish_together(std::move(due));
                         });
                     })) {}

BodyLane::BodyLane(BodyTargetMaker make, const std::shared_ptr<BodyBatches>& batches)
    : strand_(asio::make_strand(rt::blocking_pool().get_executor())), make_(std::move(make)),
      batches_(batches) {}

void BodyLane::expect(std::optional<std::uint64_t> length) {
    if (length && *length <= kConcludeHere && !handed_on_ && gathering_.empty()) {
        announced_small_ = true;
        if (gathering_.capacity() < kConcludeHere) {
            gathering_ = take_buffer(kConcludeHere);
        }
    }
}

void BodyLane::push(std::string_view bytes) {
    if (announced_small_) {
        if (bytes.size() <= kConcludeHere - gathering_.size()) {
            gathering_.append(bytes);
            return;
        }
        announced_small_ = false; // more comes than was announced: on as a large body
    }
    while (!bytes.empty()) {
        if (gathering_.capacity() < kLanePiece) {
            // A fresh buffer, or one that was taken for a small body.
            Buffer piece = take_buffer(kLanePiece);
            piece.append(gathering_);
            give_buffer(std::exchange(gathering_, std::move(piece)));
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
        give_buffer(std::move(piece));
        if (counted != 0) {
            release(counted);
        }
        return;
    }
    store(piece);
    // The piece counts as waiting until it is hashed too: a lagging mill holds the transfer back as well.
    hash::Md5Mill::shared().hash(md5_, std::move(piece), [self = shared_from_this(), counted](Buffer back) {
        give_buffer(std::move(back));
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
    if (!handed_on_ && gathering_.size() <= kConcludeHere) {
        // Nothing was handed on: the lane has never run, and the whole body is here.
        Buffer body = std::exchange(gathering_, Buffer());
        auto batches = batches_.lock();
        if (!batches) {
            hash::Md5Stream md5;
            md5.update(hash::ByteView(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()));
            auto outcome = store_whole(md5.finish(), expected, std::move(url), make_, body);
            give_buffer(std::move(body));
            co_return outcome;
        }
        auto [tx, rx] = rt::oneshot<Outcome>();
        batches->small.add(
            SmallBody{std::move(body), std::move(make_), expected, std::move(url), std::move(tx)});
        batches.reset(); // not held while the body waits: see batches_
        auto received = co_await rx.receive();
        if (!received) {
            co_return std::unexpected(
                NetError::Background{"the batch of small bodies ended without an answer"});
        }
        co_return std::move(*received);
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
        hash::Md5Mill::Finished done = [self, expected, url = std::move(url),
                                        tx = std::move(tx)](hash::Md5Bytes actual) mutable {
            asio::dispatch(self->strand_,
                           [self, actual, expected, url = std::move(url), tx = std::move(tx)]() mutable {
                               (void)tx.send(self->settle(actual, expected, std::move(url)));
                           });
        };
        if (auto batches = self->batches_.lock()) {
            batches->ends->add(hash::Md5Mill::Ending{&self->md5_, std::move(done)});
        } else {
            hash::Md5Mill::shared().finish(self->md5_, std::move(done));
        }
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
    give_buffer(std::exchange(gathering_, Buffer()));
    if (handed_on_) {
        asio::post(strand_, [self = shared_from_this()] { self->drop(); });
    }
}

Task<void> BodyLane::close() {
    dropped_.store(true, std::memory_order_relaxed);
    give_buffer(std::exchange(gathering_, Buffer()));
    if (!handed_on_) {
        co_return; // the lane never ran: no target was made
    }
    auto [tx, rx] = rt::oneshot<bool>();
    asio::post(strand_, [self = shared_from_this(), tx = std::move(tx)]() mutable {
        self->drop();
        (void)tx.send(true);
    });
    (void)co_await rx.receive();
}

} // namespace tovrin_net::http::detail
