/*
 * Hashes small bodies together and stores those whose MD5 matches. `add` feeds a batch, the full
 * or timed-out batch is posted to the blocking pool, and `settle` runs there: one hashing pass for
 * all the bodies, then `store_whole` for each in turn. The outcome travels back through the body's
 * `done` sender, and its buffer is given back last.
 */
#include "net/http/small_bodies.hpp"

#include "core/hash/md5.hpp"
#include "net/http/body_buffers.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <utility>

namespace tovrin_net::http::detail {

namespace rt = tovrin_core::runtime;
namespace hash = tovrin_core::hash;

std::expected<void, NetError> store_whole(const hash::Md5Bytes& actual, const Md5Digest& expected,
                                          std::string url, const BodyTargetMaker& make,
                                          std::string_view bytes) {
    // Compared before `make` runs, so bad bytes never open a target.
    if (Md5Digest{actual} != expected) {
        return std::unexpected(NetError::Md5Mismatch{std::move(url), expected, Md5Digest{actual}});
    }
    // Making, writing and finishing may throw; caught here, an exception becomes this body's error
    // and the rest of the batch still gets its turn.
    try {
        auto target = make();
        if (!target) {
            return std::unexpected(std::move(target.error()));
        }
        if (auto written = (*target)->write(bytes); !written) {
            return written;
        }
        return (*target)->finish();
    } catch (...) {
        return std::unexpected(NetError::Background{rt::exception_text(std::current_exception())});
    }
}

SmallBodies::SmallBodies(Executor ex, std::size_t fill, std::chrono::microseconds wait)
    : batch_(std::make_shared<Batch<SmallBody>>(
          std::move(ex), fill != 0 ? fill : hash::md5_lanes(hash::md5_best_kernel()), wait,
          [](std::vector<SmallBody> bodies) {
              // The batch callback only posts, which keeps hashing and file writes off the
              // executor that runs the timer.
              asio::post(rt::blocking_pool(),
                         [bodies = std::move(bodies)]() mutable { settle(std::move(bodies)); });
          })) {}

void SmallBodies::settle(std::vector<SmallBody> bodies) {
    std::vector<hash::Md5Bytes> digests;
    try {
        std::vector<hash::ByteView> views;
        views.reserve(bodies.size());
        for (const auto& body : bodies) {
            // The views point into `bodies`, so no body may be moved or changed until the hashing
            // is done.
            views.emplace_back(reinterpret_cast<const std::uint8_t*>(body.bytes.data()), body.bytes.size());
        }
        digests = hash::md5_each(views);
    } catch (...) {
        const std::string why = rt::exception_text(std::current_exception());
        // One pass hashes all the bodies, so its failure is the failure of each; nothing has been
        // written at this point.
        for (auto& body : bodies) {
            (void)body.done.send(std::unexpected(NetError::Background{why}));
            give_buffer(std::move(body.bytes));
        }
        return;
    }
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        auto& body = bodies[i];
        // A fetch that was aborted meanwhile gets nothing written.
        if (!body.done.receiver_gone()) {
            // Digests come in the order of the views, so index i belongs to body i. The bytes are
            // only viewed here and must stay in place until the write has ended.
            auto outcome = store_whole(digests[i], body.expected, std::move(body.url), body.make, body.bytes);
            (void)body.done.send(std::move(outcome));
        }
        give_buffer(std::move(body.bytes));
    }
}

} // namespace tovrin_net::http::detail
