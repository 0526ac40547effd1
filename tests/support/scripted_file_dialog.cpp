/*
 * Answers dialogs from a first-in, first-out queue and keeps each request, both under one mutex.
 */
#include "tests/support/scripted_file_dialog.hpp"

namespace tovrin_test {

void ScriptedFileDialog::will_answer(std::optional<std::filesystem::path> picked) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(picked));
}

std::optional<std::filesystem::path>
ScriptedFileDialog::pick(const tovrin_platform::FileDialogRequest& request) {
    std::lock_guard lock(mutex_);
    // Recorded first, so a dialog that finds no answer left is still listed in shown().
    shown_.push_back(request);
    if (script_.empty()) {
        return std::nullopt;
    }
    auto picked = std::move(script_.front());
    script_.pop_front();
    return picked;
}

std::vector<tovrin_platform::FileDialogRequest> ScriptedFileDialog::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

} // namespace tovrin_test
