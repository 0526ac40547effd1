/*
 * Turns phases into names, reads the progress counters as a matching set, and implements a one-way
 * flag that tasks can await. Each waiter parks a oneshot sender in the flag's list, and `set`
 * empties that list and fires the senders. The mutex orders enlisting against setting, so no
 * waiter can slip between the two and sleep on.
 */
#include "net/sync/records.hpp"

#include <array>
#include <utility>

namespace tovrin_net::sync {

namespace rt = tovrin_core::runtime;

std::string_view phase_name(SyncPhase phase) {
    static constexpr std::array<std::string_view, 6> names = {"Idle",     "Index", "Required",
                                                              "Optional", "Loose", "Done"};
    const auto i = static_cast<std::size_t>(phase);
    // A value cast from outside the enum gives "Unknown" instead of an out-of-bounds read.
    return i < names.size() ? names[i] : std::string_view("Unknown");
}

ProgressSnapshot SyncProgress::snapshot() const {
    // The tries are bounded so that a reader cannot spin forever; after 16 mismatches the last
    // read is returned as it is.
    ProgressSnapshot s;
    // A step switch between the reads would pair one step's "done" with another's total: read again.
    for (int tries = 0; tries < 16; ++tries) {
        const SyncPhase phase_before = phase.load();
        const std::uint64_t bytes_total_before = bytes_total.load();
        const std::uint32_t files_total_before = files_total.load();
        s.bytes_done = bytes_done.load();
        s.files_done = files_done.load();
        s.linked = linked.load();
        s.failed = failed.load();
        s.bytes_total = bytes_total.load();
        s.files_total = files_total.load();
        s.phase = phase.load();
        if (s.phase == phase_before && s.bytes_total == bytes_total_before &&
            s.files_total == files_total_before) {
            break;
        }
    }
    return s;
}

void CancelFlag::set() {
    std::vector<rt::OneshotSender<bool>> wakers;
    {
        std::lock_guard lock(mutex_);
        set_.store(true);
        // Taking the list under the lock lets the senders fire after its release, and leaves a
        // second `set` nothing to send.
        wakers.swap(wakers_);
    }
    for (auto& waker : wakers) {
        (void)waker.send(true);
    }
}

std::optional<rt::OneshotReceiver<bool>> CancelFlag::enlist() {
    std::lock_guard lock(mutex_);
    // Tested under the mutex: a sender added after `set` took the list would never fire.
    if (set_.load()) {
        return std::nullopt;
    }
    // Waiters that gave up (their task was aborted, their race lost) leave their senders behind.
    std::erase_if(wakers_, [](const rt::OneshotSender<bool>& w) { return w.receiver_gone(); });
    auto [tx, rx] = rt::oneshot<bool>();
    wakers_.push_back(std::move(tx));
    return std::move(rx);
}

rt::Task<void> CancelFlag::wait() {
    if (auto wake = enlist()) {
        (void)co_await wake->receive();
    }
}

rt::Task<bool> CancelFlag::wait_in_race() {
    auto wake = enlist();
    if (!wake) {
        co_return true;
    }
    // A cancelled receive comes back as a value here, so losing the race yields false.
    auto woken = co_await wake->receive_quietly();
    co_return !woken.cancelled;
}

} // namespace tovrin_net::sync
