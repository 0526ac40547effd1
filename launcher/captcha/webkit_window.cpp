#include "launcher/captcha/webkit_window.hpp"

#include "core/dev_network/dev_network.hpp"
#include "launcher/captcha/captcha.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <set>
#include <string>
#include <utility>

namespace tovrin_launcher::captcha {

namespace rt = tovrin_core::runtime;

namespace {

// Touched only on the window system's thread, except for the reference count.
struct WindowState {
    WindowSpec spec;
    std::optional<std::string> extra_ca; // PEM file
    std::string proxy;                   // every request of the window goes through it; empty for none
    GtkWidget* window = nullptr;         // null once destroyed
    WebKitWebContext* context = nullptr;
    std::set<std::string> trusted_hosts; // hosts whose certificate the extra CA vouched for
};

using StateRef = std::shared_ptr<WindowState>;

// Signal handlers get a heap copy of the reference, released when the signal is disconnected.
template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const StateRef& state) {
    g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), new StateRef(state),
        [](gpointer data, GClosure*) { delete static_cast<StateRef*>(data); }, static_cast<GConnectFlags>(0));
}

StateRef& state_of(gpointer data) {
    return *static_cast<StateRef*>(data);
}

void on_destroy(GtkWidget*, gpointer data) {
    auto state = state_of(data);
    state->window = nullptr;
    if (state->context != nullptr) {
        g_object_unref(state->context);
        state->context = nullptr;
    }
    if (state->spec.on_destroyed) {
        state->spec.on_destroyed();
    }
}

// The host of an address, or empty.
std::string host_of(const char* uri);

// WebKitGTK asks about the navigations of every frame alike, and the captcha widget lives in frames of its
// own service. So a navigation the rules refuse is stopped at once only when it goes to the redirect address
// (which must never load); any other is let through as a possible frame navigation and stopped at its
// response when it turns out to be the top-level document.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto& state = state_of(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
            return FALSE;
        }
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (uri == nullptr || !state->spec.on_navigation(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    auto* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr) {
        webkit_policy_decision_ignore(decision);
    } else if (state->spec.on_navigation(uri) || host_of(uri) != kRedirectHost) {
        webkit_policy_decision_use(decision);
    } else {
        webkit_policy_decision_ignore(decision);
    }
    return TRUE;
}

// The host of an address, or empty.
std::string host_of(const char* uri) {
    std::string host;
    if (GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr)) {
        if (const char* h = g_uri_get_host(parsed)) {
            host = h;
        }
        g_uri_unref(parsed);
    }
    return host;
}

gboolean on_tls_errors(WebKitWebView* view, const char* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer data) {
    const auto& state = state_of(data);
    const std::string host = host_of(failing_uri);
    if (!state->extra_ca || host.empty() || state->trusted_hosts.contains(host)) {
        return FALSE;
    }
    GTlsCertificate* ca = g_tls_certificate_new_from_file(state->extra_ca->c_str(), nullptr);
    if (ca == nullptr) {
        return FALSE;
    }
    GSocketConnectable* identity = g_network_address_new(host.c_str(), 443);
    const GTlsCertificateFlags problems = g_tls_certificate_verify(certificate, identity, ca);
    g_object_unref(identity);
    g_object_unref(ca);
    if (problems != 0) {
        return FALSE;
    }
    state->trusted_hosts.insert(host);
    webkit_web_context_allow_tls_certificate_for_host(state->context, certificate, host.c_str());
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

std::expected<void, std::string> create(const StateRef& state) {
    if (gdk_display_get_default() == nullptr) {
        return std::unexpected(std::string("no display to show a window on"));
    }
    state->context = webkit_web_context_new_ephemeral();
    if (!state->proxy.empty()) {
        // The web view resolves names through the system, past the network file's "connectTo": a local
        // world's hosts are reached through its proxy. Certificates are still checked.
        WebKitNetworkProxySettings* settings =
            webkit_network_proxy_settings_new(state->proxy.c_str(), nullptr);
        webkit_website_data_manager_set_network_proxy_settings(
            webkit_web_context_get_website_data_manager(state->context), WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
            settings);
        webkit_network_proxy_settings_free(settings);
    }
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(state->context));
    WebKitUserScript* script =
        webkit_user_script_new(state->spec.init_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_name(window, state->spec.label.c_str());
    gtk_window_set_role(GTK_WINDOW(window), state->spec.label.c_str());
    gtk_window_set_title(GTK_WINDOW(window), state->spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), state->spec.width, state->spec.height);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    state->window = window;
    connect(window, "destroy", on_destroy, state);
    connect(view, "decide-policy", on_decide_policy, state);
    connect(view, "load-failed-with-tls-errors", on_tls_errors, state);
    gtk_widget_show_all(window);
    webkit_web_view_load_uri(view, state->spec.page.c_str());
    return {};
}

class WebKitWindow final : public Window {
  public:
    WebKitWindow(StateRef state, UiPost post) : state_(std::move(state)), post_(std::move(post)) {}
    ~WebKitWindow() override {
        post_([state = state_] {
            if (state->window != nullptr) {
                gtk_widget_destroy(state->window);
            }
        });
    }

    Task<std::expected<void, std::string>> close() override {
        auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
        auto job = [state = state_, tx = std::make_shared<decltype(tx)>(std::move(tx))] {
            if (state->window == nullptr) {
                (void)tx->send(std::unexpected(std::string("the window is already closed")));
                return;
            }
            gtk_widget_destroy(state->window);
            (void)tx->send({});
        };
        post_(std::move(job));
        auto receiving = rx.receive();
        auto closed = co_await std::move(receiving);
        co_return closed ? std::move(*closed) : std::unexpected(std::string("the window system is gone"));
    }

  private:
    StateRef state_;
    UiPost post_;
};

} // namespace

Task<std::expected<std::shared_ptr<Window>, std::string>> WebKitWindows::open(WindowSpec spec) {
    auto state = std::make_shared<WindowState>();
    state->spec = std::move(spec);
    const auto& network = tovrin_core::dev_network::network_config();
    if (network.ca_file) {
        state->extra_ca = network.ca_file->string();
    }
    state->proxy = network.web_proxy;
    // Made first, so that a window created for a sign-in that gave up meanwhile is closed again.
    auto window = std::make_shared<WebKitWindow>(state, post_);
    auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
    auto job = [state, tx = std::make_shared<decltype(tx)>(std::move(tx))] { (void)tx->send(create(state)); };
    post_(std::move(job));
    auto receiving = rx.receive();
    auto created = co_await std::move(receiving);
    if (!created) {
        co_return std::unexpected(std::string("the window system is gone"));
    }
    if (!*created) {
        co_return std::unexpected(created->error());
    }
    co_return window;
}

} // namespace tovrin_launcher::captcha
