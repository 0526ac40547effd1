/*
 * Starts a server process and waits for the line it announces. The constructor puts the number of
 * a pipe's write end into the arguments, forks, and reads the other end; it blocks until a line
 * ends or the pipe is closed. The destructor stops the child.
 */
#include "tests/support/announcing_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrin_test {

AnnouncingProcess::AnnouncingProcess(const std::string& program, std::vector<std::string> args) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return;
    }
    const std::string fd = std::to_string(fds[1]);
    for (auto& arg : args) {
        if (const auto at = arg.find("{fd}"); at != std::string::npos) {
            arg.replace(at, 4, fd);
        }
    }
    // Holds pointers into `args`, so it is filled only after the replacements, which may move a
    // string's storage.
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(fds[0]);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') {
        text += c;
    }
    ::close(fds[0]);
    if (!text.empty()) {
        line_ = std::move(text);
    }
}

AnnouncingProcess::~AnnouncingProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
}

} // namespace tovrin_test
