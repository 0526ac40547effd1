// The launcher program with a page driver, for the end-to-end test only (never installed): the same start-up
// as the shipped program, plus a connection to the Unix socket that TOVRIN_E2E_DRIVER names. Each line the
// test sends there is a JSON string holding the body of an async function; it runs in the main window's page
// and one line goes back: its result as JSON ("undefined" when it has none), or "throw: " and the error's
// text when it throws or rejects. Without the variable the program runs as shipped.
#include "launcher/shell/launcher_main.hpp"

#include <glib-unix.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

struct Driver {
    WebKitWebView* view = nullptr; // a reference of its own
    int fd = -1;
    std::string pending; // received, not yet a whole line
};

void send_line(int fd, std::string line) {
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    line += '\n';
    std::size_t sent = 0;
    while (sent < line.size()) {
        const ssize_t n = ::send(fd, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

void on_result(GObject* source, GAsyncResult* result, gpointer data) {
    const int fd = GPOINTER_TO_INT(data);
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        send_line(fd, std::string("throw: ") + (error != nullptr ? error->message : ""));
        g_clear_error(&error);
        return;
    }
    char* json = jsc_value_to_json(value, 0);
    send_line(fd, json != nullptr ? json : "undefined");
    g_free(json);
    g_object_unref(value);
}

void run_line(const Driver& driver, const std::string& line) {
    const auto body = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
    if (!body.is_string()) {
        send_line(driver.fd, "throw: not a JSON string");
        return;
    }
    webkit_web_view_call_async_javascript_function(driver.view, body.get<std::string>().c_str(), -1, nullptr,
                                                   nullptr, nullptr, nullptr, on_result,
                                                   GINT_TO_POINTER(driver.fd));
}

gboolean on_readable(gint fd, GIOCondition, gpointer data) {
    auto* driver = static_cast<Driver*>(data);
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        return G_SOURCE_REMOVE; // the test is gone
    }
    driver->pending.append(buffer, static_cast<std::size_t>(n));
    for (auto end = driver->pending.find('\n'); end != std::string::npos; end = driver->pending.find('\n')) {
        const std::string line = driver->pending.substr(0, end);
        driver->pending.erase(0, end + 1);
        run_line(*driver, line);
    }
    return G_SOURCE_CONTINUE;
}

void attach_driver(WebKitWebView* view) {
    const char* path = std::getenv("TOVRIN_E2E_DRIVER");
    if (path == nullptr || *path == '\0') {
        return;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    // Close-on-exec: the game clients the launcher starts must not hold the test's connection.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return; // the test sees no connection and fails
    }
    // Lives as long as the process: results may come after the window has gone.
    auto* driver = new Driver{WEBKIT_WEB_VIEW(g_object_ref(view)), fd, {}};
    g_unix_fd_add(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_readable, driver);
}

} // namespace

int main(int argc, char** argv) {
    return tovrin_launcher::shell::launcher_main(argc, argv, attach_driver);
}
