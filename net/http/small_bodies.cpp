#include "net/http/small_bodies.hpp"

#include "core/hash/md5.hpp"
#include "core/hash/md5_mill.hpp"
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

namespace {

// A body between its hand-in to the mill and its digest: the stream the mill hashes it into, and the bytes
// while the mill holds them.
struct Settling {
    explicit Settling(SmallBody b) : body(std::move(b)) {}
    SmallBody body;
    hash::Md5Stream md5;
};

// Runs in the mill, which takes no exceptions: store_whole turns every failure into an outcome.
void conclude(Settling& s, const hash::Md5Bytes& digest) noexcept {
    // A fetch that was aborted meanwhile gets nothing written.
    if (!s.body.done.receiver_gone()) {
        (void)s.body.done.send(
            store_whole(digest, s.body.expected, std::move(s.body.url), s.body.make, s.body.bytes));
    }
    give_buffer(std::move(s.body.bytes));
}

} // namespace

void SmallBodies::settle(std::vector<SmallBody> bodies) {
    std::vector<hash::Md5Mill::Whole> wholes;
    try {
        wholes.reserve(bodies.size());
        for (auto& body : bodies) {
            auto s = std::make_shared<Settling>(std::move(body));
            hash::Md5Mill::Piece bytes = std::move(s->body.bytes);
            wholes.push_back(
                hash::Md5Mill::Whole{&s->md5, std::move(bytes),
                                     [s](hash::Md5Mill::Piece back) { s->body.bytes = std::move(back); },
                                     [s](hash::Md5Bytes digest) { conclude(*s, digest); }});
        }
        hash::Md5Mill::shared().hash_together(std::move(wholes));
    } catch (...) {
        // Only memory runs out here. The bodies not handed in go with their senders: their fetches learn that
        // the batch ended without an answer.
    }
}

} // namespace tovrin_net::http::detail
