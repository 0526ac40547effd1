// Stand-ins for the desktop: a shell that records what it was asked to open (and can be made to fail),
// and a window system whose answer per process id the test chooses, recording every question.
#pragma once

#include "platform/shell.hpp"
#include "platform/window_system.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tovrin_test {

class RecordingShell final : public tovrin_platform::Shell {
  public:
    std::expected<void, std::string> open(std::string_view target) override {
        std::lock_guard lock(mutex_);
        opened_.emplace_back(target);
        if (error_) {
            return std::unexpected(*error_);
        }
        return {};
    }

    // From now on every open fails with this text (none: they succeed again).
    void fail_with(std::optional<std::string> error) {
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
    }

    [[nodiscard]] std::vector<std::string> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> error_;
    std::vector<std::string> opened_;
};

class FakeWindows final : public tovrin_platform::WindowSystem {
  public:
    // The process has a window that comes forward.
    void add_window(std::uint32_t pid) {
        std::lock_guard lock(mutex_);
        pids_.insert(pid);
    }

    bool focus_process_window(std::uint32_t pid) override {
        std::lock_guard lock(mutex_);
        asked_.push_back(pid);
        return pids_.contains(pid);
    }

    [[nodiscard]] std::vector<std::uint32_t> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

  private:
    mutable std::mutex mutex_;
    std::set<std::uint32_t> pids_;
    std::vector<std::uint32_t> asked_;
};

} // namespace tovrin_test
