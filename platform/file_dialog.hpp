// The system's dialogs for picking a file to open or a place to save one. A dialog belongs to the window
// system's thread; `pick` hands it there and waits for the player's answer, so it blocks its caller (run it
// on a blocking worker thread, never on the window system's thread itself).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_platform {

// One entry of a dialog's type list: a name and the file name extensions it shows (without the dot, any
// case).
struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;

    friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FileDialogRequest {
    enum class Kind { Open, Save };
    Kind kind = Kind::Open;
    std::string title;
    std::string proposed_name; // the save dialog's first file name; empty: none
    std::vector<FileFilter> filters;

    friend bool operator==(const FileDialogRequest&, const FileDialogRequest&) = default;
};

class FileDialog {
  public:
    virtual ~FileDialog() = default;
    // Shows the dialog and waits: the picked file, or none when the player cancelled, picked something that
    // is no local file, or the dialog could not be shown.
    [[nodiscard]] virtual std::optional<std::filesystem::path> pick(const FileDialogRequest& request) = 0;
};

// Answers every request as cancelled: for a launcher run without windows.
[[nodiscard]] FileDialog& no_file_dialog();

// Runs a job on the window system's thread, later; a job that never runs (the loop has ended) is dropped.
using PostToUi = std::function<void(std::function<void()>)>;
// The window the dialogs belong to (a GtkWindow* on Linux), asked on the window system's thread; null: none.
using ParentWindow = std::function<void*()>;

// The system's native dialogs (GtkFileChooserNative on Linux).
[[nodiscard]] std::unique_ptr<FileDialog> native_file_dialog(PostToUi post, ParentWindow parent = {});

} // namespace tovrin_platform
