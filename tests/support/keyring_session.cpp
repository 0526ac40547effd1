/*
 * Starts a throw-away keyring on a private D-Bus session and points this process at it for the
 * object's lifetime. The constructor runs the script under dbus-run-session with two pipes: one
 * brings back the bus address, the other stays open as the signal to keep running. The destructor
 * closes that pipe, waits for the child and removes the variable.
 */
#include "tests/support/keyring_session.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program; it stands outside the namespace so that it names
// the C library's global.
extern char** environ;

namespace tovrin_test {

namespace {

// Runs inside the private session: starts the keyring in the foreground, waits until it owns its bus name,
// prints the bus address, and stops the keyring when its standard input closes.
constexpr const char* kScript = R"sh(
set -e
home=$1
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
printf 'throw-away' | gnome-keyring-daemon --foreground --unlock --components=secrets --control-directory="$XDG_RUNTIME_DIR/keyring" >/dev/null 2>&1 &
keyring=$!
i=0
until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q true; do
  i=$((i+1))
  if [ $i -gt 1000 ]; then kill $keyring; exit 1; fi
  sleep 0.02
done
echo "$DBUS_SESSION_BUS_ADDRESS"
read _ || true
kill $keyring 2>/dev/null || true
wait $keyring 2>/dev/null || true
)sh";

} // namespace

KeyringSession::KeyringSession() {
    const auto script = home_ / "session.sh";
    write_file(script, kScript);
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) {
        ADD_FAILURE() << "no pipes for the keyring session";
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    // The child must not keep the write end of its own standard input: the script's final read
    // would then never see the end, and the destructor would wait forever.
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    const std::string script_path = script.string();
    const std::string home = (home_ / "home").string();
    char* argv[] = {
        const_cast<char*>("dbus-run-session"),  const_cast<char*>("--"),         const_cast<char*>("sh"),
        const_cast<char*>(script_path.c_str()), const_cast<char*>(home.c_str()), nullptr};
    const int spawned = posix_spawnp(&pid_, "dbus-run-session", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // Without closing the parent's copy of from_child[1], the read loop below would not see the
    // end of the stream if the child exits early.
    close(to_child[0]);
    close(from_child[1]);
    // Stored before the result is checked, so the destructor closes it even when the start failed.
    stop_fd_ = to_child[1];
    // posix_spawnp returns the error itself. The pid is not usable then, and -1 keeps the
    // destructor from waiting on it.
    if (spawned != 0) {
        pid_ = -1;
        close(from_child[0]);
        ADD_FAILURE() << "dbus-run-session could not be started (is dbus installed?)";
        return;
    }
    std::string line;
    char c = 0;
    // Blocks until the script prints the address or its output closes; the script gives up after
    // about 1000 tries 0.02 s apart, roughly 20 seconds of sleeping.
    while (read(from_child[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    close(from_child[0]);
    if (line.empty()) {
        ADD_FAILURE()
            << "gnome-keyring-daemon did not come up on the private bus (is gnome-keyring installed?)";
        return;
    }
    bus_address_ = line;
    // Changes the environment of the whole process, so one session at a time can be in effect.
    setenv("DBUS_SESSION_BUS_ADDRESS", bus_address_.c_str(), 1);
}

KeyringSession::~KeyringSession() {
    // Must come before waitpid: the closed pipe is what makes the script stop the keyring and
    // exit.
    if (stop_fd_ >= 0) {
        close(stop_fd_);
    }
    if (pid_ > 0) {
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace tovrin_test
