#include "core/hash/md5_mill.hpp"

#include <algorithm>
#include <vector>

namespace tovrin_core::hash {

namespace {

// Pieces wait until there are enough to hash side by side: until pieces of half as many streams as the
// kernel has lanes wait, or one stream has this many waiting, or a stream's digest is asked for. Each stream
// that hands in pieces faster than they fill passes asks the mill to hurry.
constexpr std::size_t kPiecesPerStream = 3;
// A pass hashes at most this many blocks of each stream (64 KiB), so that pieces handed in meanwhile join
// the next pass soon instead of waiting for the longest piece of this one.
constexpr std::size_t kPassBlocks = 1024;

} // namespace

Md5Mill& Md5Mill::shared() {
    static Md5Mill mill;
    return mill;
}

Md5Mill::Md5Mill(Md5Kernel kernel) : kernel_(kernel), lanes_(md5_lanes(kernel)) {}

void Md5Mill::hash(Md5Stream& stream, Piece piece, Hashed hashed) {
    auto job = std::make_unique<Job>();
    job->stream = &stream;
    job->piece = std::move(piece);
    job->bytes = ByteView(reinterpret_cast<const std::uint8_t*>(job->piece.data()), job->piece.size());
    job->hashed = std::move(hashed);
    submit(std::move(job));
}

void Md5Mill::hash_view(Md5Stream& stream, ByteView bytes) {
    auto job = std::make_unique<Job>();
    job->stream = &stream;
    job->bytes = bytes;
    job->borrowed = true;
    submit(std::move(job));
}

void Md5Mill::finish(Md5Stream& stream, Finished finished) {
    auto job = std::make_unique<Job>();
    job->stream = &stream;
    job->finished = std::move(finished);
    submit(std::move(job));
}

void Md5Mill::hurry(Md5Stream& stream) {
    auto job = std::make_unique<Job>();
    job->stream = &stream;
    job->hurry = true;
    submit(std::move(job));
}

void Md5Mill::submit(std::unique_ptr<Job> job) {
    bool ripe = false;
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(job));
        ripe = ripe_locked() != Ripe::No;
    }
    if (ripe) {
        drain();
    }
}

Md5Mill::Ripe Md5Mill::ripe_locked() const {
    if (waiting_.empty()) {
        return Ripe::No;
    }
    if (lanes_ == 1) {
        return Ripe::All;
    }
    // Streams with waiting pieces, and how many each: few, so a list serves.
    std::vector<std::pair<const Md5Stream*, std::size_t>> streams;
    bool finishing = false;
    for (const auto& job : waiting_) {
        if (job->wanted()) {
            finishing = true;
            continue;
        }
        if (job->borrowed) {
            continue;
        }
        auto it = std::find_if(streams.begin(), streams.end(),
                               [&](const auto& s) { return s.first == job->stream; });
        if (it == streams.end()) {
            streams.emplace_back(job->stream, 1);
        } else if (++it->second >= kPiecesPerStream) {
            return Ripe::All;
        }
    }
    return streams.size() >= lanes_ / 2 ? Ripe::All : finishing ? Ripe::Finishing : Ripe::No;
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
    std::vector<Job*> jobs;
    {
        std::lock_guard lock(mutex_);
        const Ripe ripe = ripe_locked();
        if (ripe == Ripe::No) {
            return false;
        }
        // The first waiting job of each stream, in the order handed in. While too few wait for a full pass,
        // only of the streams wanted now, and of others when they make the pass wide enough to hash side
        // by side: their pieces then cost next to nothing.
        std::vector<const Md5Stream*> wanted; // streams whose digest or hurry waits, looked up once
        if (ripe != Ripe::All) {
            for (const auto& job : waiting_) {
                if (job->wanted()) {
                    wanted.push_back(job->stream);
                }
            }
        }
        std::vector<Job*> riders;
        for (const auto& job : waiting_) {
            const auto same = [&](const Job* j) { return j->stream == job->stream; };
            if (std::any_of(jobs.begin(), jobs.end(), same) ||
                std::any_of(riders.begin(), riders.end(), same)) {
                continue;
            }
            const bool now =
                ripe == Ripe::All || std::find(wanted.begin(), wanted.end(), job->stream) != wanted.end();
            (now ? jobs : riders).push_back(job.get());
        }
        const auto hashing =
            std::count_if(jobs.begin(), jobs.end(), [](const Job* j) { return !j->wanted(); });
        if (!riders.empty() &&
            static_cast<std::size_t>(hashing) + riders.size() >= md5_fewest_side_by_side(kernel_)) {
            jobs.insert(jobs.end(), riders.begin(), riders.end());
        }
        if (jobs.size() > lanes_) {
            jobs.resize(lanes_);
        }
    }
    if (jobs.empty()) {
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
    std::vector<Job*> blocks_of;
    std::vector<Md5Stream*> streams;
    std::vector<const std::uint8_t*> data;
    std::size_t blocks = kPassBlocks;
    for (Job* job : jobs) {
        if (job->wanted()) {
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
    if (!streams.empty()) {
        md5_side_by_side(streams, data, blocks, kernel_);
        for (Job* job : blocks_of) {
            job->at += blocks * kMd5Block;
            settle(job);
        }
    }

    std::vector<std::unique_ptr<Job>> ended;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            Job* job = it->get();
            if (std::find(jobs.begin(), jobs.end(), job) != jobs.end() && (job->done || job->wanted())) {
                ended.push_back(std::move(*it));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // A stream's end runs after its pieces: it was the stream's first waiting job.
    for (auto& job : ended) {
        if (job->finished) {
            job->finished(job->stream->finish());
        } else if (job->hashed) {
            job->hashed(std::move(job->piece));
        }
    }
    return true;
}

} // namespace tovrin_core::hash
