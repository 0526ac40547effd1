// The captcha window on Linux: a second top-level GTK window holding a WebKitGTK web view with its own
// ephemeral web context (nothing of the captcha page is kept on disk). Every GTK call runs on the window
// system's thread through the `UiPost` the application gives (the thread that runs the GTK main loop).
//
// When the network settings name an extra trusted CA (a local game world), a page whose certificate fails
// the system's checks is accepted only when it verifies against that CA for its host.
#pragma once

#include "launcher/captcha/window.hpp"

#include <functional>

namespace tovrin_launcher::captcha {

// Runs a job on the window system's thread, later.
using UiPost = std::function<void(std::function<void()>)>;

// Posts to GLib's default main context, the one gtk_main() runs.
[[nodiscard]] UiPost default_main_context_post();

class WebKitWindows final : public WindowOpener {
  public:
    explicit WebKitWindows(UiPost post) : post_(std::move(post)) {}
    Task<std::expected<std::shared_ptr<Window>, std::string>> open(WindowSpec spec) override;

  private:
    UiPost post_;
};

} // namespace tovrin_launcher::captcha
