#include "net/http/body_buffers.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace tovrin_net::http::detail {

namespace {

class BufferPool {
  public:
    BufferPool(std::size_t capacity, std::size_t kept) : capacity_(capacity), kept_(kept) {}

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
        buffer.reserve(capacity_);
        return buffer;
    }
    void give(std::string buffer) {
        buffer.clear();
        std::lock_guard lock(mutex_);
        if (free_.size() < kept_) {
            free_.push_back(std::move(buffer));
        }
    }

  private:
    const std::size_t capacity_;
    const std::size_t kept_;
    std::mutex mutex_;
    std::vector<std::string> free_;
};

// Enough pieces for every transfer of a busy sync to have one filling and one being written; enough small
// buffers for the bodies of every worker and of a batch waiting to be written.
BufferPool& pieces() {
    static BufferPool pool(kPieceBuffer, 32);
    return pool;
}
BufferPool& smalls() {
    static BufferPool pool(kSmallBuffer, 64);
    return pool;
}

} // namespace

std::string take_buffer(std::size_t capacity) {
    return capacity <= kSmallBuffer ? smalls().take() : pieces().take();
}

void give_buffer(std::string buffer) {
    if (buffer.capacity() >= kPieceBuffer) {
        pieces().give(std::move(buffer));
    } else if (buffer.capacity() >= kSmallBuffer) {
        smalls().give(std::move(buffer));
    }
}

} // namespace tovrin_net::http::detail
