// Drives the GTK main loop and the page of a web view from a test: waits for conditions while the loop
// runs, runs script in the page and reads its result as JSON.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace tovrin_test {

// Runs the default main context until `done` holds or a wide limit passes; the final answer of `done`.
inline bool run_loop_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        if (!g_main_context_iteration(nullptr, FALSE)) {
            g_usleep(1000);
        }
    }
    return true;
}

// Runs `body` as an async function in the page and gives its result as JSON text, or "throw: " and the
// error's text when it throws or rejects.
inline std::string run_js(WebKitWebView* view, const std::string& body) {
    struct Outcome {
        bool done = false;
        std::string text;
    };
    // Shared with the callback, which may come after a timed-out wait.
    auto outcome = std::make_shared<Outcome>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Outcome>> owned(static_cast<std::shared_ptr<Outcome>*>(data));
            Outcome* out = owned->get();
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                    result, &error);
            if (value == nullptr) {
                out->text = std::string("throw: ") + (error != nullptr ? error->message : "");
                g_clear_error(&error);
            } else {
                char* json = jsc_value_to_json(value, 0);
                out->text = json != nullptr ? json : "undefined";
                g_free(json);
                g_object_unref(value);
            }
            out->done = true;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!run_loop_until([&] { return outcome->done; })) {
        return "timeout";
    }
    return outcome->text;
}

} // namespace tovrin_test
