/*
 * Shows the page in a frameless GTK window and answers its requests from an asset table. load()
 * asks for kPageUrl, WebKit passes requests for the scheme to answer_request, and decide_policy
 * refuses navigation to other origins. The Bridge is given the view and this object as its
 * WindowControl. GTK can destroy the window before the MainWindow object ends, so on_destroy
 * clears the pointers that bring_forward and the destructor test.
 */
#include "launcher/shell/window.hpp"

#include <libsoup/soup.h>

#include <string>

namespace tovrin_launcher::shell {

namespace {

// Must equal the scheme in kPageUrl: serve_assets registers this one alone, and load() would
// otherwise ask for a scheme without a handler.
constexpr const char* kScheme = "tovrin";

void answer_request(WebKitURISchemeRequest* request, gpointer data) {
    const auto& table = *static_cast<const AssetTable*>(data);
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto served = serve(table, path != nullptr ? path : "/");
    if (!served) {
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path);
        webkit_uri_scheme_request_finish_error(request, error);
        // WebKit copies the error, so this one is still ours to free.
        g_error_free(error);
        return;
    }
    // Taken before the next line moves the bytes out, after which their size can no longer be
    // relied on.
    const auto size = static_cast<gint64>(served->bytes.size());
    // The body has to outlive this function, because WebKit reads the stream later. It moves to
    // the heap without a copy, and the free function deletes it when the last reference to the
    // GBytes goes.
    auto* owned = new std::string(std::move(served->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer s) { delete static_cast<std::string*>(s); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    const std::string type(served->mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    // The policy governs a document and what it loads, so it is sent with HTML answers only.
    if (served->html) {
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    content_security_policy(table).c_str());
    }
    // The response takes ownership of `headers`, which is why no unref follows for them.
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Navigation stays on the page's origin; no page opens a window of its own.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri == nullptr || !std::string_view(uri).starts_with(std::string(kPageOrigin) + "/")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE leaves the decision to WebKit's default handling, which is how navigation within the
    // origin and response decisions go on.
    return FALSE;
}

// Returns a new reference for the caller to release, or null when the bytes are no image GdkPixbuf
// can read. The stream borrows `png` without copying it, which is enough since decoding ends
// before the return.
GdkPixbuf* decode_icon(std::span<const unsigned char> png) {
    GInputStream* stream =
        g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
    g_object_unref(stream);
    return icon;
}

} // namespace

void serve_assets(WebKitWebContext* context, const AssetTable& table) {
    // The context keeps the bare pointer and gets no destroy function, so it never frees the
    // table. The const_cast only satisfies the gpointer parameter: answer_request reads the table
    // as const.
    webkit_web_context_register_uri_scheme(context, kScheme, answer_request, const_cast<AssetTable*>(&table),
                                           nullptr);
    // A secure origin of its own, so that module scripts (fetched in CORS mode) and 'self' work on it.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

MainWindow::MainWindow(const AssetTable& table, std::span<const unsigned char> icon_png) {
    context_ = webkit_web_context_new();
    // One small page that never navigates: no memory cache, no back-forward cache.
    webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    serve_assets(context_, table);
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_,
                                         "user-content-manager", manager, nullptr));
    // The view holds its own reference to the manager, so the one from its creation is dropped
    // here.
    g_object_unref(manager);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    // A small page paints fast enough in software; a GL context would map the driver (tens of MiB) into
    // the web process.
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // The page uses none of these; leaving them off keeps the web process small.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, kWindowTitle);
    gtk_window_set_decorated(window_, FALSE);
    gtk_window_set_resizable(window_, FALSE);
    gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    gtk_widget_set_size_request(GTK_WIDGET(view_), kWindowWidth, kWindowHeight);
    GdkScreen* screen = gtk_widget_get_screen(GTK_WIDGET(window_));
    // Both checks are needed: a visual with an alpha channel shows transparency only while a
    // compositor blends it. Otherwise the window and the view keep their opaque defaults. The
    // visual has to be set before the window is realized.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
        rgba != nullptr && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(GTK_WIDGET(window_), rgba);
        gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        const GdkRGBA clear{0, 0, 0, 0};
        webkit_web_view_set_background_color(view_, &clear);
    }
    if (GdkPixbuf* icon = decode_icon(icon_png)) {
        gtk_window_set_icon(window_, icon);
        g_object_unref(icon);
    }
    // The window takes over the view's floating reference, so from here on the view is released
    // with the window and has no unref of its own.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_)); // the window itself stays hidden until the page shows it
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    bridge_ = std::make_unique<Bridge>(view_, *this);
}

// The bridge goes first, while its view still exists. The handlers are disconnected before the
// destroy, so on_destroy and the closed callback do not run on a half-destroyed object. After an
// earlier close window_ is null and just the context is left to release.
MainWindow::~MainWindow() {
    bridge_.reset();
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
    g_object_unref(context_);
}

void MainWindow::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<MainWindow*>(self);
    window->bridge_.reset();
    window->window_ = nullptr;
    window->view_ = nullptr;
    // Moved to a local first, so the callable stays alive while it runs, even if it sets a new
    // callback or ends this object; nothing here touches `window` afterwards.
    if (auto closed = std::move(window->closed_)) {
        closed();
    }
}

void MainWindow::load() {
    webkit_web_view_load_uri(view_, kPageUrl);
}

void MainWindow::bring_forward() {
    // Presenting a hidden window would show it, so one the page has not shown yet is left alone,
    // as is one already destroyed.
    if (window_ == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window_))) {
        return;
    }
    gtk_window_deiconify(window_);
    gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
}

void MainWindow::show() {
    gtk_window_present(window_);
}

void MainWindow::minimize() {
    gtk_window_iconify(window_);
}

void MainWindow::close() {
    // Closing destroys the window on the next turn of the loop, not inside the page's call.
    g_idle_add(
        [](gpointer w) -> gboolean {
            // on_destroy runs inside this call and deletes the bridge. The reference taken when
            // the idle was queued keeps the GtkWindow valid until here, even if the window manager
            // closed it in between.
            gtk_widget_destroy(GTK_WIDGET(w));
            g_object_unref(w);
            return G_SOURCE_REMOVE;
        },
        g_object_ref(window_));
}

void MainWindow::start_dragging() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    gint x = 0;
    gint y = 0;
    // No mouse event reaches this method, so the drag starts from the pointer's current position
    // in root coordinates, as a press of button 1, the primary one.
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, 1, x, y, GDK_CURRENT_TIME);
}

void MainWindow::toggle_maximize() {
    // The window has a fixed size: a double click on the drag region changes nothing.
}

} // namespace tovrin_launcher::shell
