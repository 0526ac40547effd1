#include "core/hash/md5_mill.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tovrin_core::hash {

namespace {

// A pass hashes at most this many blocks of each stream (64 KiB), so that pieces handed in meanwhile join
// the next pass soon instead of waiting for the longest piece of this one.
constexpr std::size_t kPassBlocks = 1024;
// The most lanes of any kernel.
constexpr std::size_t kMostLanes = 16;

// At most `N` items, without an allocation.
template <class T, std::size_t N> struct Few {
    std::array<T, N> items{};
    std::size_t size = 0;

    void push_back(T item) { items[size++] = std::move(item); }
    [[nodiscard]] bool full() const { return size == N; }
    [[nodiscard]] T* begin() { return items.data(); }
    [[nodiscard]] T* end() { return items.data() + size; }
    [[nodiscard]] bool contains(const T& item) const {
        return std::find(items.begin(), items.begin() + size, item) != items.begin() + size;
    }
};

} // namespace

Md5Mill& Md5Mill::shared() {
    static Md5Mill mill;
    return mill;
}

std::size_t Md5Mill::enough_streams(Md5Kernel kernel) {
    return std::max<std::size_t>(std::min(md5_lanes(kernel), kMostLanes), 1);
}

Md5Mill::Md5Mill(Md5Kernel kernel)
    : kernel_(kernel), lanes_(std::min(md5_lanes(kernel), kMostLanes)), enough_(enough_streams(kernel)) {}

template <class Fill> void Md5Mill::enqueue_locked(Md5Stream& stream, Fill&& fill) {
    std::unique_ptr<Job> job;
    if (spare_.empty()) {
        job = std::make_unique<Job>();
    } else {
        job = std::move(spare_.back());
        spare_.pop_back();
    }
    job->stream = &stream;
    fill(*job);
    count_in_locked(*job);
    waiting_.push_back(std::move(job));
}

template <class Fill> void Md5Mill::submit(Md5Stream& stream, Fill&& fill) {
    bool ripe = false;
    {
        std::lock_guard lock(mutex_);
        enqueue_locked(stream, std::forward<Fill>(fill));
        ripe = ripe_locked() != Ripe::No;
    }
    if (ripe) {
        drain();
    }
}

void Md5Mill::finish_together(std::vector<Ending> ends) {
    {
        std::lock_guard lock(mutex_);
        for (auto& end : ends) {
            enqueue_locked(*end.stream, [&](Job& job) { job.finished = std::move(end.finished); });
        }
    }
    drain();
}

void Md5Mill::Job::own(Piece p, Hashed h) {
    piece = std::move(p);
    bytes = ByteView(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
    hashed = std::move(h);
}

void Md5Mill::hash_together(std::vector<Whole> wholes) {
    {
        std::lock_guard lock(mutex_);
        for (auto& whole : wholes) {
            enqueue_locked(*whole.stream,
                           [&](Job& job) { job.own(std::move(whole.piece), std::move(whole.hashed)); });
            enqueue_locked(*whole.stream, [&](Job& job) { job.finished = std::move(whole.finished); });
        }
    }
    drain();
}

void Md5Mill::hash(Md5Stream& stream, Piece piece, Hashed hashed) {
    submit(stream, [&](Job& job) { job.own(std::move(piece), std::move(hashed)); });
}

void Md5Mill::finish(Md5Stream& stream, Finished finished) {
    submit(stream, [&](Job& job) { job.finished = std::move(finished); });
}

void Md5Mill::hurry(Md5Stream& stream) {
    submit(stream, [](Job& job) { job.hurry = true; });
}

void Md5Mill::count_in_locked(const Job& job) {
    auto& counts = job.stream->mill_;
    if (counts.jobs++ == 0) {
        ++streams_;
    }
    if (!job.marker() && ++counts.owned == kCrowded) {
        ++crowded_;
    }
    if (job.marker()) {
        ++counts.wanted;
        ++wanted_;
    }
}

void Md5Mill::count_out_locked(const Job& job) {
    auto& counts = job.stream->mill_;
    if (--counts.jobs == 0) {
        --streams_;
    }
    if (!job.marker() && counts.owned-- == kCrowded) {
        --crowded_;
    }
    if (job.marker()) {
        --counts.wanted;
        --wanted_;
    }
}

Md5Mill::Ripe Md5Mill::ripe_locked() const {
    if (waiting_.empty()) {
        return Ripe::No;
    }
    if (lanes_ == 1 || crowded_ > 0 || streams_ >= enough_) {
        return Ripe::All;
    }
    return wanted_ > 0 ? Ripe::Finishing : Ripe::No;
}

void Md5Mill::drain() {
    for (;;) {
        if (draining_.exchange(true)) {
            return; // the thread at it sees what was just handed in, at the latest in its last look below
        }
        while (pass()) {
        }
        draining_.store(false);
        // Work handed in after the last pass, while this thread still held the flag, found nobody to hash
        // it: look once more.
        std::lock_guard lock(mutex_);
        if (ripe_locked() == Ripe::No) {
            return;
        }
    }
}

bool Md5Mill::pass() {
    Few<Job*, kMostLanes> jobs;
    {
        std::lock_guard lock(mutex_);
        // A pass of all streams only while enough have work: when the streams that made one worth it end,
        // at different times, the pieces left wait for the next ones to come (at the latest for their
        // stream's end or a hurry) rather than fill a pass of a few lanes, which costs as much as a full one.
        const Ripe ripe = ripe_locked();
        if (ripe == Ripe::No) {
            return false;
        }
        // The first waiting job of each stream, in the order handed in. While too few wait for a full pass,
        // only of the streams wanted now, and of others when they make the pass wide enough to hash side
        // by side: their pieces then cost next to nothing.
        const std::uint64_t mark = ++passes_;
        Few<Job*, kMostLanes> riders;
        for (const auto& job : waiting_) {
            auto& counts = job->stream->mill_;
            if (counts.pass_mark == mark) {
                continue; // not the stream's first
            }
            counts.pass_mark = mark;
            if (ripe == Ripe::All || counts.wanted > 0) {
                jobs.push_back(job.get());
            } else if (!riders.full()) {
                riders.push_back(job.get());
            }
            if (jobs.size == lanes_) {
                break;
            }
        }
        const auto hashing =
            std::count_if(jobs.begin(), jobs.end(), [](const Job* j) { return !j->marker(); });
        if (riders.size > 0 &&
            static_cast<std::size_t>(hashing) + riders.size >= md5_fewest_side_by_side(kernel_)) {
            for (Job* rider : riders) {
                if (jobs.size == lanes_) {
                    break;
                }
                jobs.push_back(rider);
            }
        }
    }
    if (jobs.size == 0) {
        return false;
    }

    // Outside the lock: only this thread touches the jobs it took (the others only append new ones).
    const auto rest_of = [](const Job* job) { return job->bytes.subspan(job->at); };
    // What is short of a block waits in the stream, and the piece is done.
    const auto settle = [&](Job* job) {
        if (const ByteView rest = rest_of(job); rest.size() < kMd5Block) {
            job->stream->update(rest);
            job->at = job->bytes.size();
            job->done = true;
        }
    };
    Few<Job*, kMostLanes> blocks_of;
    Few<Md5Stream*, kMostLanes> streams;
    Few<const std::uint8_t*, kMostLanes> data;
    std::size_t blocks = kPassBlocks;
    for (Job* job : jobs) {
        if (job->marker()) {
            job->done = true; // every earlier piece of its stream is hashed
            continue;
        }
        if (!job->topped) {
            job->topped = true;
            const ByteView rest = rest_of(job);
            job->at += rest.size() - job->stream->top_up(rest).size();
        }
        settle(job);
        if (!job->done) {
            blocks_of.push_back(job);
            streams.push_back(job->stream);
            data.push_back(rest_of(job).data());
            blocks = std::min(blocks, rest_of(job).size() / kMd5Block);
        }
    }
    if (streams.size > 0) {
        md5_side_by_side(std::span<Md5Stream* const>(streams.begin(), streams.size),
                         std::span<const std::uint8_t* const>(data.begin(), data.size), blocks, kernel_);
        for (Job* job : blocks_of) {
            job->at += blocks * kMd5Block;
            settle(job);
        }
    }

    // The jobs taken that are done go, and with them the ends and hurries that follow directly in their
    // stream: those need no more hashing.
    Few<std::unique_ptr<Job>, 2 * kMostLanes> ended;
    {
        std::lock_guard lock(mutex_);
        Few<Md5Stream*, kMostLanes> cleared; // streams whose every job so far has ended in this pass
        Few<Md5Stream*, kMostLanes> stuck;   // streams with a job that goes on waiting
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            Job* job = it->get();
            Md5Stream* stream = job->stream;
            bool ends = false;
            if (jobs.contains(job)) {
                ends = job->done;
                (ends ? cleared : stuck).push_back(stream);
            } else if (cleared.contains(stream) && !stuck.contains(stream)) {
                ends = job->marker() && !ended.full();
                if (!ends) {
                    stuck.push_back(stream);
                }
            }
            if (!ends) {
                ++it;
                continue;
            }
            count_out_locked(*job);
            ended.push_back(std::move(*it));
            it = waiting_.erase(it);
        }
    }
    // A stream's end runs after its pieces: it was the stream's first waiting job.
    for (auto& job : ended) {
        if (job->finished) {
            job->finished(job->stream->finish());
        } else if (job->hashed) {
            job->hashed(std::move(job->piece));
        }
        // What the callbacks hold goes here, outside the lock.
        job->finished = nullptr;
        job->hashed = nullptr;
        Piece().swap(job->piece);
    }
    {
        std::lock_guard lock(mutex_);
        for (auto& job : ended) {
            *job = Job();
            spare_.push_back(std::move(job));
        }
    }
    return true;
}

} // namespace tovrin_core::hash
