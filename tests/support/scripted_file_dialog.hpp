// A file dialog that answers from a script and records what it was asked, for the commands that open one.
#pragma once

#include "platform/file_dialog.hpp"

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

namespace tovrin_test {

class ScriptedFileDialog final : public tovrin_platform::FileDialog {
  public:
    // Queues the answer of the next dialog: a picked path, or none for a cancelled one. A dialog shown
    // after the script ran out counts as cancelled.
    void will_answer(std::optional<std::filesystem::path> picked);

    std::optional<std::filesystem::path> pick(const tovrin_platform::FileDialogRequest& request) override;

    // Every dialog shown so far, in order.
    [[nodiscard]] std::vector<tovrin_platform::FileDialogRequest> shown() const;

  private:
    mutable std::mutex mutex_;
    std::deque<std::optional<std::filesystem::path>> script_;
    std::vector<tovrin_platform::FileDialogRequest> shown_;
};

} // namespace tovrin_test
