/*
 * Starts a program with posix_spawn and follows it through one optional status, which stays empty
 * until the child is reaped or fails to start. ended() does the reaping without blocking;
 * exit_status() polls it, while terminate() and the destructor signal only a child whose status is
 * still empty, so a collected pid is not signalled.
 */
#include "tests/support/child_process.hpp"

#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string_view>
#include <sys/wait.h>

extern char** environ;

namespace tovrin_test {

namespace {

// The result borrows from `texts`, which must outlive its use; the closing null pointer marks the
// end for posix_spawn.
std::vector<char*> pointers_to(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const auto& text : texts) {
        out.push_back(const_cast<char*>(text.c_str()));
    }
    out.push_back(nullptr);
    return out;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::vector<std::string>& env,
                           const std::filesystem::path& cwd, const std::filesystem::path& output) {
    auto argv = pointers_to(args);
    auto envp = pointers_to(env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the open of descriptor 1, so that both streams share one file offset and do not
    // overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << args.at(0) << ": " << std::strerror(spawned);
        // With a status set, ended() skips waitpid, where a pid of -1 would mean any child of the
        // test process.
        pid_ = -1;
        status_ = 127;
    }
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::ended() {
    int status = 0;
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
        // An exit code of 3 stays 3; death by SIGKILL (9) gives 128 + 9 = 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return status_.has_value();
}

std::optional<int> ChildProcess::exit_status(std::chrono::milliseconds limit) {
    (void)eventually([&] { return ended(); }, limit);
    // Still empty when the limit passed first; the child then keeps running.
    return status_;
}

void ChildProcess::terminate() {
    if (!ended()) {
        ::kill(pid_, SIGTERM);
        (void)exit_status(std::chrono::seconds(30));
    }
}

std::vector<std::string> environment_with(const std::vector<std::string>& dropped,
                                          const std::vector<std::string>& added) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        bool keep = true;
        for (const auto& prefix : dropped) {
            keep = keep && !entry.starts_with(prefix);
        }
        if (keep) {
            env.emplace_back(entry);
        }
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

} // namespace tovrin_test
