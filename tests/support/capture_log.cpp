/*
 * Records log events under a mutex, so code on other threads may log while a test reads; readers
 * get copies, which a later write or clear leaves alone.
 */
#include "tests/support/capture_log.hpp"

namespace tovrin_test {

using tovrin_core::log::set_sink;

void CapturingSink::write(const Event& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
}

std::vector<Event> CapturingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<Event> CapturingSink::with_message(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
        if (e.message == message) {
            out.push_back(e);
        }
    }
    return out;
}

void CapturingSink::clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
}

// Members initialise in declaration order, so sink_ exists before set_sink installs it and hands
// back the sink to restore.
ScopedCapture::ScopedCapture() : sink_(std::make_shared<CapturingSink>()), previous_(set_sink(sink_)) {}

ScopedCapture::~ScopedCapture() {
    set_sink(previous_);
}

} // namespace tovrin_test
