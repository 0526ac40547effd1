/*
 * Measures programs by having a forked helper start them. The Spawner constructor forks the
 * helper, which stays in serve; run sends one request down a pipe and blocks until the helper has
 * spawned the program, waited for it and sent one line of figures back. The program's own output
 * travels through a file instead, of which run reads the first line. Requests are handled strictly
 * one at a time, and closing the request pipe is what ends the helper.
 */
#include "bench/support/child_process.hpp"

#include "core/dev_network/dev_network.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>

extern char** environ;

namespace tovrin_bench {

namespace {

ProcessRun run_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                       const std::filesystem::path& output) {
    // The pointers borrow the strings in `args` and `env`, which must stay unchanged until the
    // spawn; both arrays need a closing null.
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) {
        envp.push_back(const_cast<char*>(e.c_str()));
    }
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected, so the child's error messages still reach the
    // benchmark's standard error.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ProcessRun run;
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // A failed spawn returns the default status of -1, which callers see as a failed run.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return run;
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child; RUSAGE_CHILDREN would give the largest peak of
    // all children so far.
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

void write_all(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // A pipe may take fewer bytes than offered, so the rest is sent again from `done`.
        const auto n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            std::exit(1);
        }
        done += static_cast<std::size_t>(n);
    }
}

// Reads byte by byte so that nothing after the newline is consumed: those bytes belong to the
// read_exact that follows. End of file gives an empty string.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (read(fd, &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    return line;
}

bool read_exact(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t done = 0;
    while (done < n) {
        const auto got = read(fd, out.data() + done, n - done);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

// The helper's loop: one length-prefixed request (output file, arguments, environment) per run, one line
// with the measurements back.
[[noreturn]] void serve(int in, int out) {
    for (;;) {
        const std::string header = read_line(in);
        std::string message;
        // An empty header means the Spawner closed its end. _exit skips the exit handlers and the
        // stdio buffers copied by the fork, which belong to the parent.
        if (header.empty() || !read_exact(in, message, std::strtoul(header.c_str(), nullptr, 10))) {
            _exit(0);
        }
        std::size_t at = 0;
        // Fields are length-prefixed, so they may hold colons or newlines: for "5:hello" the colon
        // is at 1, the field is the 5 characters from 2, and `at` moves to 7.
        auto take = [&] {
            const std::size_t colon = message.find(':', at);
            const std::size_t n = std::strtoul(message.c_str() + at, nullptr, 10);
            std::string field = message.substr(colon + 1, n);
            at = colon + 1 + n;
            return field;
        };
        const std::filesystem::path output = take();
        std::vector<std::string> args(std::strtoul(take().c_str(), nullptr, 10));
        for (auto& a : args) {
            a = take();
        }
        std::vector<std::string> env(std::strtoul(take().c_str(), nullptr, 10));
        for (auto& e : env) {
            e = take();
        }
        const ProcessRun r = run_process(args, env, output);
        write_all(out, fmt::format("{} {} {} {}\n", r.seconds, r.peak_kib, r.cpu_seconds, r.status));
    }
}

} // namespace

Spawner::Spawner() {
    int to_helper[2];
    int from_helper[2];
    if (pipe(to_helper) != 0 || pipe(from_helper) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_ = fork();
    if (pid_ == 0) {
        // If the helper kept this write end open, its own read would never reach end of file and
        // it would never exit.
        close(to_helper[1]);
        close(from_helper[0]);
        serve(to_helper[0], from_helper[1]);
    }
    close(to_helper[0]);
    close(from_helper[1]);
    out_ = to_helper[1];
    in_ = from_helper[0];
}

Spawner::~Spawner() {
    // The pipe must close before the wait, as the helper leaves its loop only at end of file.
    close(out_);
    close(in_);
    waitpid(pid_, nullptr, 0);
}

ProcessRun Spawner::run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                        const std::filesystem::path& output) {
    std::string message;
    auto put = [&](const std::string& field) { message += std::to_string(field.size()) + ":" + field; };
    put(output.string());
    put(std::to_string(args.size()));
    for (const auto& a : args) {
        put(a);
    }
    put(std::to_string(env.size()));
    for (const auto& e : env) {
        put(e);
    }
    write_all(out_, std::to_string(message.size()) + "\n" + message);
    const std::string line = read_line(in_);
    ProcessRun result;
    // The order matches the line serve writes. If the helper died the line is empty and the status
    // stays -1.
    std::sscanf(line.c_str(), "%lf %ld %lf %d", &result.seconds, &result.peak_kib, &result.cpu_seconds,
                &result.status);
    std::ifstream in(output);
    std::getline(in, result.output);
    return result;
}

std::vector<std::string> child_environment(const std::filesystem::path& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        // Dropping an inherited kVariable keeps the entry added below the only one.
        if (lower.ends_with("_proxy") || name == tovrin_core::dev_network::kVariable) {
            continue;
        }
        env.emplace_back(entry);
    }
    env.push_back(std::string(tovrin_core::dev_network::kVariable) + "=" + overrides.string());
    return env;
}

double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// For an even count this takes the upper middle value: {1, 2, 3, 4} gives 3.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

double minimum(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

} // namespace tovrin_bench
