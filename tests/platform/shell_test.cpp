// The GIO shell on a private session bus: a folder is shown by the file manager's FileManager1 service (a
// stand-in here), and what no program handles fails with the system's text instead of running anything.
#include "platform/shell.hpp"
#include "tests/support/announcing_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using tovrin_platform::system_shell;
using tovrin_test::ScopedEnv;
using tovrin_test::TempDir;

// GIO checks incoming calls against this description, so on_call sees only these two methods, with
// a list of strings and one string as arguments.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowFolders"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A file manager on the bus: records every call as the method's name and its URIs.
class FakeFileManager {
  public:
    // The thread borrows `ready` from this frame, so the constructor must not return before run()
    // has answered. The wait also means that the bus name is already taken when a test goes on to
    // open a folder.
    explicit FakeFileManager(std::string address) {
        std::promise<bool> ready;
        auto started = ready.get_future();
        thread_ = std::thread([this, address = std::move(address), &ready] { run(address, ready); });
        if (!started.get()) {
            ADD_FAILURE() << "the stand-in file manager did not take its name";
        }
    }
    ~FakeFileManager() {
        if (loop_ != nullptr) {
            g_main_loop_quit(loop_);
        }
        thread_.join();
    }

    // Returns a copy made under the lock, because the calls are recorded on the manager's thread
    // and read on the test's.
    [[nodiscard]] std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* manager = static_cast<FakeFileManager*>(self);
        GVariantIter* uris = nullptr;
        const gchar* startup = nullptr;
        // The iterator belongs to this function and is freed below. The "&" forms hand out
        // pointers into `parameters` instead of copies, so the strings must not be freed or kept
        // after the call; hence the copy into `call`.
        g_variant_get(parameters, "(as&s)", &uris, &startup);
        std::string call = method;
        const gchar* uri = nullptr;
        while (g_variant_iter_loop(uris, "&s", &uri)) {
            call += std::string(" ") + uri;
        }
        g_variant_iter_free(uris);
        {
            std::lock_guard lock(manager->mutex_);
            manager->calls_.push_back(call);
        }
        // Answers after the call is recorded, so that a caller that waits for the reply finds it
        // in calls().
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    // The body of the manager's thread: connects, offers the object, takes the name, reports
    // through `ready`, serves calls until the loop is quit, then releases what it made.
    void run(const std::string& address, std::promise<bool>& ready) {
        GMainContext* context = g_main_context_new();
        // GIO delivers an object's calls to the context that was the thread's default when the
        // object was registered. This must therefore come before the registration, or the loop
        // below would not dispatch on_call.
        g_main_context_push_thread_default(context);
        // A connection of its own and not the process's shared one, so it can be closed at the end
        // without touching the one other code uses. The message bus flag makes GIO say hello to
        // the bus, which is needed before names can be requested.
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        bool owned = false;
        if (bus != nullptr && node != nullptr) {
            static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
            // Registered before the name is requested, so that no call can reach the name while
            // nothing answers at its path.
            g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0],
                                              &vtable, this, nullptr, nullptr);
            GVariant* reply = g_dbus_connection_call_sync(
                bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (reply != nullptr) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                owned = answer == 1; // the primary owner
                g_variant_unref(reply);
            }
        }
        // Made before the promise is kept, so that loop_ is set once the constructor returns.
        // Calls that arrive before the loop runs wait in the context and are handled when it
        // starts.
        loop_ = g_main_loop_new(context, FALSE);
        ready.set_value(owned);
        if (owned) {
            g_main_loop_run(loop_);
        }
        g_main_loop_unref(std::exchange(loop_, nullptr));
        if (node != nullptr) {
            g_dbus_node_info_unref(node);
        }
        if (bus != nullptr) {
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Started in the constructor's body and not in its initialiser list: the members below must
    // exist before run() uses them.
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    // Guards calls_ alone.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Gives each test a session bus of its own. The constructor writes the bus configuration, SetUp
// starts the daemon, and only the address the daemon announces goes into the environment. Members
// go in reverse order: the address first, then the daemon, and the folder with its socket and
// configuration last.
class GioShell : public ::testing::Test {
  protected:
    GioShell() { tovrin_test::write_file(home / "bus.conf", bus_config(home.path().string())); }
    void SetUp() override {
        // AnnouncingProcess replaces "{fd}" with its pipe's number. With --nofork the daemon stays
        // the direct child, so the signal and the wait at the end reach it.
        bus.emplace("dbus-daemon", std::vector<std::string>{"--nofork", "--print-address={fd}",
                                                            "--config-file=" + (home / "bus.conf").string()});
        ASSERT_TRUE(bus->line()) << "dbus-daemon did not start";
        address.emplace("DBUS_SESSION_BUS_ADDRESS", *bus->line());
    }

    // A session bus that activates nothing: only what the test puts on it answers.
    static std::string bus_config(const std::string& dir) {
        return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>session</type><listen>unix:dir=" +
               dir +
               "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/><allow own=\"*\"/></policy></busconfig>\n";
    }

    // Must stay the first member, since the initialisers below build their paths from it.
    TempDir home;
    // Nothing of the user's desktop may answer: no handlers, no settings.
    ScopedEnv data_home{"XDG_DATA_HOME", (home / "data").string()};
    ScopedEnv data_dirs{"XDG_DATA_DIRS", (home / "none").string()};
    ScopedEnv config_home{"XDG_CONFIG_HOME", (home / "config").string()};
    ScopedEnv display{"DISPLAY", std::nullopt};
    ScopedEnv wayland{"WAYLAND_DISPLAY", std::nullopt};
    std::optional<tovrin_test::AnnouncingProcess> bus;
    std::optional<ScopedEnv> address;
};

TEST_F(GioShell, AFolderIsShownByTheFileManager) {
    FakeFileManager manager(*bus->line());
    const auto folder = home / "My Games" / "tovrin é";
    std::filesystem::create_directories(folder);

    EXPECT_TRUE(system_shell().open(folder.string()));
    // A relative path names the same folder from the working folder.
    const auto previous = std::filesystem::current_path();
    std::filesystem::current_path(home / "My Games");
    EXPECT_TRUE(system_shell().open("tovrin é"));
    std::filesystem::current_path(previous);

    // The manager gets URIs, not paths: each space becomes %20 and the é, two bytes in UTF-8,
    // becomes %C3%A9.
    const std::string uri = "file://" + home.path().string() + "/My%20Games/tovrin%20%C3%A9";
    EXPECT_EQ(manager.calls(), (std::vector<std::string>{"ShowFolders " + uri, "ShowFolders " + uri}));
}

TEST_F(GioShell, WithoutAFileManagerOrAProgramTheSystemsTextComesBack) {
    std::filesystem::create_directories(home / "games");
    const auto folder = system_shell().open((home / "games").string());
    ASSERT_FALSE(folder);
    // The folder went on to its default program after the bus had no file manager.
    EXPECT_EQ(folder.error(), "No application is registered as handling this file");

    const auto link = system_shell().open("tovrin-nothing-handles-this:x");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error(), "Operation not supported");
}

} // namespace
