// Running work on the window toolkit's thread. Windows, web views, dialogs and their replies may be touched
// only there; code on the async runtime (a command's task, the captcha flow, a file dialog) hands its UI work
// over with `post_to_ui`, which returns at once and runs the work from the toolkit's main loop in posting
// order.
#pragma once

#include <functional>

namespace tovrin_platform {

using UiWork = std::function<void()>;
// What a component that needs the UI thread takes: `post_to_ui` in the application, a test's own loop in
// tests. A job that never runs (the loop has ended) is dropped.
using PostToUi = std::function<void(UiWork)>;

// Queues `work` on the main loop of the default context; safe from any thread, also from the UI thread
// itself, where the work still waits for the loop rather than running inside its poster's frame.
void post_to_ui(UiWork work);

} // namespace tovrin_platform
