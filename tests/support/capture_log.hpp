// A log sink that keeps every event, for tests, and a guard that installs one for its lifetime.
#pragma once

#include "core/log/log.hpp"

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace tovrin_test {

using tovrin_core::log::Event;
using tovrin_core::log::Level;
using tovrin_core::log::Sink;

// Keeps every event, for tests.
class CapturingSink final : public Sink {
  public:
    [[nodiscard]] bool enabled(Level, std::string_view) const override { return true; }
    void write(const Event& event) override;

    [[nodiscard]] std::vector<Event> events() const;
    [[nodiscard]] std::vector<Event> with_message(std::string_view message) const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// Installs a capturing sink for its lifetime and puts the previous sink back afterwards.
class ScopedCapture {
  public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;

    [[nodiscard]] CapturingSink& sink() { return *sink_; }
    [[nodiscard]] std::vector<Event> events() const { return sink_->events(); }

  private:
    std::shared_ptr<CapturingSink> sink_;
    std::shared_ptr<Sink> previous_;
};

} // namespace tovrin_test
