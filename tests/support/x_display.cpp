/*
 * Starts an Xvfb server as a child process and learns its display number through a pipe. A failed
 * start leaves the name empty instead of throwing. gtk_on_private_display keeps one such server
 * for the process, points the environment at it and initialises GTK once.
 */
#include "tests/support/x_display.hpp"

#include <gtk/gtk.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrin_test {

XDisplay::XDisplay() {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) {
        return;
    }
    // Xvfb picks a free display itself and writes its number to the descriptor given with -displayfd.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child sees the pipe's write end as descriptor 3, the number passed in argv.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {"Xvfb",        "-displayfd", "3",   "-screen", "0",
                          "1280x800x24", "-nolisten",  "tcp", nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (spawned != 0) {
        // The pid is unspecified after a failed spawn, so -1 is restored for the destructor's
        // check.
        pid_ = -1;
        ::close(pipe_fds[0]);
        return;
    }
    std::string number;
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // The 30 seconds apply to each wait, not to the whole start. If the server exits, its closed
    // pipe end wakes poll too, and the read then returns 0 and ends the loop.
    while (::poll(&ready, 1, 30'000) > 0) {
        char c;
        if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') {
            break;
        }
        number.push_back(c);
    }
    ::close(pipe_fds[0]);
    if (!number.empty()) {
        name_ = ":" + number;
    }
}

XDisplay::~XDisplay() {
    // A pid of -1 would make kill signal every process it may reach, so a server that never
    // started is skipped.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool gtk_on_private_display() {
    // Stopped when the process ends; GTK keeps its connection to it until then.
    static XDisplay display;
    // The environment must change before gtk_init_check, which reads it to choose the display. The
    // result is kept, so a failure is not retried.
    static const bool opened = [] {
        if (display.name().empty()) {
            return false;
        }
        ::setenv("DISPLAY", display.name().c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    return opened;
}

} // namespace tovrin_test
