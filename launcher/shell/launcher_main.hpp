// The launcher program's start-up, in its order: "--export-bindings" (write the page's bindings module and
// end: 0 or 1, nothing printed), the single-instance check (a later launch hands its arguments to the
// running one, which brings its window forward, and ends with 0 before it opens any log or settings), the
// window toolkit, the hidden main window, the setup step, the page, and the main loop until the window
// closes. A failure to build the application ends with "launcher failed" on standard error and status 1.
// (The web view is linked in on Linux: there is no run-time check for it.)
#pragma once

#include <functional>

typedef struct _WebKitWebView WebKitWebView;

namespace tovrin_launcher::shell {

inline constexpr const char* kExportBindingsSwitch = "--export-bindings";

// Given the main window's web view once it is made, before the page loads, on the UI thread. The program
// passes none; a test build of it drives the page through it.
using ViewHook = std::function<void(WebKitWebView*)>;

[[nodiscard]] int launcher_main(int argc, char** argv, const ViewHook& on_view = {});

} // namespace tovrin_launcher::shell
