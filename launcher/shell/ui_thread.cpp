#include "launcher/shell/ui_thread.hpp"

#include <glib.h>

namespace tovrin_launcher::shell {

void post_to_ui(UiWork work) {
    auto* boxed = new UiWork(std::move(work));
    // Always queued, also from the UI thread itself, so that work never runs inside its poster's frame.
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<UiWork*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<UiWork*>(data); });
}

} // namespace tovrin_launcher::shell
