// The small content bodies of one mirror (internal to module tovrin_net::http), checked and written in
// batches. A sync fetches mostly small files; one at a time, each would cost a hand-off to a blocking
// thread and back (a thread woken for every file costs more than writing the file) and its MD5 alone on a
// core. A batch waits until it has as many bodies as one MD5 pass hashes side by side, or a short while at
// most; then one job on a blocking thread hands its bodies to the process's MD5 mill, which hashes them
// side by side with each other and with the pieces of large bodies, and writes each whose MD5 matches into
// a target of its own as soon as its digest is known. The fetches that wait meanwhile hold no connection: a
// sync keeps a second request waiting for every connection.
#pragma once

#include "core/runtime/oneshot.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/batch.hpp"
#include "net/http/cdn_fetch.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_net::http::detail {

// One whole body and where it goes. `done` gets the outcome; a body whose receiver has gone (the fetch was
// aborted) is not written.
struct SmallBody {
    std::string bytes;
    BodyTargetMaker make;
    Md5Digest expected;
    std::string url;
    tovrin_core::runtime::OneshotSender<std::expected<void, NetError>> done;
};

// Checks a whole body against its MD5 and, when it matches, writes it into a new target and finishes that.
// A mismatch (NetError::Md5Mismatch for `url`) makes no target; a target's failure is its error.
[[nodiscard]] std::expected<void, NetError> store_whole(const tovrin_core::hash::Md5Bytes& actual,
                                                        const Md5Digest& expected, std::string url,
                                                        const BodyTargetMaker& make, std::string_view bytes);

// A batch leaves once it holds `fill` bodies (0: as many as the widest MD5 pass), or `wait` after its first
// body came; its timer runs on `ex`.
class SmallBodies {
  public:
    explicit SmallBodies(Executor ex, std::size_t fill = 0, std::chrono::microseconds wait = kWait);

    // Any thread.
    void add(SmallBody body) { batch_->add(std::move(body)); }

    // On a blocking thread: has the bodies hashed side by side, stores each and tells it the outcome (on the
    // thread that hashes it).
    static void settle(std::vector<SmallBody> bodies);

    static constexpr std::chrono::microseconds kWait{2000};

  private:
    std::shared_ptr<Batch<SmallBody>> batch_;
};

} // namespace tovrin_net::http::detail
