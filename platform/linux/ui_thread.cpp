/*
 * Moves the job to the heap and queues it as a GLib idle source, whose destroy callback frees it,
 * run or not.
 */
#include "platform/ui_thread.hpp"

#include <glib.h>

namespace tovrin_platform {

void post_to_ui(UiWork work) {
    auto* boxed = new UiWork(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<UiWork*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<UiWork*>(data); });
}

} // namespace tovrin_platform
