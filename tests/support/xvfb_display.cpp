#include "tests/support/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tovrin_test {

XvfbDisplay::XvfbDisplay() {
    int ready[2];
    if (pipe(ready) != 0) {
        ADD_FAILURE() << "no pipe for Xvfb";
        return;
    }
    // Xvfb picks a free display itself and writes its number to the descriptor.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The reading end may itself be descriptor 3: close it before the writing end takes that number.
    posix_spawn_file_actions_addclose(&actions, ready[0]);
    posix_spawn_file_actions_adddup2(&actions, ready[1], 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {
        const_cast<char*>("Xvfb"),      const_cast<char*>("-displayfd"), const_cast<char*>("3"),
        const_cast<char*>("-screen"),   const_cast<char*>("0"),          const_cast<char*>("1280x1024x24"),
        const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),        nullptr};
    const int spawned = posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(ready[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(ready[0]);
        ADD_FAILURE() << "Xvfb could not be started (is xvfb installed?)";
        return;
    }
    std::string number;
    char c = 0;
    while (read(ready[0], &c, 1) == 1 && c != '\n') {
        number.push_back(c);
    }
    close(ready[0]);
    if (number.empty()) {
        ADD_FAILURE() << "Xvfb did not report its display";
        return;
    }
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    unsetenv("DISPLAY");
}

} // namespace tovrin_test
