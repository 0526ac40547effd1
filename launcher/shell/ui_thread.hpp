// Running work on the window toolkit's thread. Windows, web views and their replies may be touched only
// there; code on the async runtime (a command's task, the captcha flow, a file dialog) hands its UI work
// over with `post_to_ui`, which returns at once and runs the work from the GTK main loop in posting order.
#pragma once

#include <functional>

namespace tovrin_launcher::shell {

using UiWork = std::function<void()>;
// What a component that needs the UI thread takes: `post_to_ui` in the application, a test's own loop in
// tests.
using PostToUi = std::function<void(UiWork)>;

// Queues `work` on the default GTK main context; safe from any thread.
void post_to_ui(UiWork work);

} // namespace tovrin_launcher::shell
