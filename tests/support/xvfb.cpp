/*
 * Runs an Xvfb server as a child process for the lifetime of an object. The constructor spawns it,
 * then blocks on a pipe until the display number arrives. A constructor that throws runs no
 * destructor, so the failure paths after the spawn close the pipe and reap the child themselves.
 */
#include "tests/support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace tovrin_test {

Xvfb::Xvfb() {
    int fds[2];
    // Both ends start as close-on-exec; the flag is then cleared on the write end alone, so the
    // child does not inherit the read end.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        throw std::runtime_error("cannot create a pipe for Xvfb");
    }
    // The server writes its display number to the inherited end once it accepts connections.
    const int flags = ::fcntl(fds[1], F_GETFD);
    ::fcntl(fds[1], F_SETFD, flags & ~FD_CLOEXEC);
    std::vector<std::string> args = {"Xvfb",    "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                                     "-screen", "0",          "1024x768x24",          "-noreset"};
    // These pointers refer into args, which must stay unchanged until the spawn.
    std::vector<char*> argv;
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int spawned = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start Xvfb (is the xvfb package installed?)");
    }
    std::string number;
    char c = 0;
    // The parent's write end is closed by now, so a server that exits early gives end of file, and
    // the number stays empty instead of the read blocking. Reading "42" and a newline gives the
    // display ":42".
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        number += c;
    }
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        throw std::runtime_error("Xvfb did not start");
    }
    display_ = ":" + number;
}

Xvfb::~Xvfb() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
}

} // namespace tovrin_test
