#include "platform/shell.hpp"

#include <gio/gio.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tovrin_platform {

namespace {

struct GFree {
    void operator()(gchar* text) const { g_free(text); }
};
struct GUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using GText = std::unique_ptr<gchar, GFree>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

std::string file_uri(const std::filesystem::path& path) {
    std::unique_ptr<GFile, GUnref> file(g_file_new_for_path(path.c_str()));
    return GText(g_file_get_uri(file.get())).get();
}

// Asks the file manager over the session bus to show the folder. A desktop without a file manager that
// answers there makes this fail; the caller then falls back to the folder's default program. The call goes
// over a connection of its own, closed afterwards: the shared session connection would end the process if
// the bus went away.
bool show_folder(const std::string& uri) {
    GError* raw = nullptr;
    GText address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    if (!address) {
        return false;
    }
    raw = nullptr;
    std::unique_ptr<GDBusConnection, GUnref> bus(g_dbus_connection_new_for_address_sync(
        address.get(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw));
    error.reset(raw);
    if (!bus) {
        return false;
    }
    const gchar* uris[] = {uri.c_str(), nullptr};
    raw = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowFolders", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &raw);
    error.reset(raw);
    g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
    if (reply == nullptr) {
        return false;
    }
    g_variant_unref(reply);
    return true;
}

class GioShell final : public Shell {
  public:
    std::expected<void, std::string> open(std::string_view target) override {
        const std::string text(target);
        std::error_code ec;
        const bool is_dir = std::filesystem::is_directory(text, ec);
        std::string uri;
        if (is_dir) {
            uri = file_uri(std::filesystem::absolute(text, ec));
            if (show_folder(uri)) {
                return {};
            }
        } else if (GText scheme(g_uri_parse_scheme(text.c_str())); scheme) {
            uri = text;
        } else {
            uri = file_uri(std::filesystem::absolute(text, ec));
        }
        GError* raw = nullptr;
        if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &raw)) {
            GErrorPtr error(raw);
            return std::unexpected(error ? std::string(error->message)
                                         : std::string("the link did not open"));
        }
        return {};
    }
};

} // namespace

Shell& system_shell() {
    static GioShell shell;
    return shell;
}

} // namespace tovrin_platform
