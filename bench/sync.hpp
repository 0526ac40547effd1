// The process side of the sync benchmark: every side runs as a child process started by a small helper
// process, and is measured as a whole: wall time from start to exit, user and system time and peak resident
// memory from the rusage that wait4 returns for it.
#pragma once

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
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace bench {

namespace stdfs = std::filesystem;
using Steady = std::chrono::steady_clock;

struct ProcessRun {
    double seconds = 0;
    long peak_kib = 0;
    double cpu_seconds = 0; // user and system time of the child
    int status = -1;
    std::string output; // the first line of its standard output
};

// Runs a program with its standard output in a file and its standard error inherited; waits for it.
inline ProcessRun run_process(const std::vector<std::string>& args, const std::vector<std::string>& env,
                              const stdfs::path& output) {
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
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    ProcessRun run;
    const auto start = Steady::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "cannot start %s\n", args[0].c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.seconds = std::chrono::duration<double>(Steady::now() - start).count();
    run.peak_kib = usage.ru_maxrss;
    run.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return run;
}

// Children are started by a helper process forked at the very start, while this process is still small:
// a program started from a large process (posix_spawn shares its memory until the exec) inherits its peak
// resident size, which would hide the child's own.
class Spawner {
  public:
    Spawner() {
        int to_helper[2];
        int from_helper[2];
        if (pipe(to_helper) != 0 || pipe(from_helper) != 0) {
            std::perror("pipe");
            std::exit(1);
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(to_helper[1]);
            close(from_helper[0]);
            serve(to_helper[0], from_helper[1]);
        }
        close(to_helper[0]);
        close(from_helper[1]);
        out_ = to_helper[1];
        in_ = from_helper[0];
    }
    ~Spawner() {
        close(out_);
        close(in_);
        waitpid(pid_, nullptr, 0);
    }
    Spawner(const Spawner&) = delete;
    Spawner& operator=(const Spawner&) = delete;

    ProcessRun run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                   const stdfs::path& output) {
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
        std::string line = read_line(in_);
        ProcessRun result;
        std::sscanf(line.c_str(), "%lf %ld %lf %d", &result.seconds, &result.peak_kib, &result.cpu_seconds,
                    &result.status);
        std::ifstream in(output);
        std::getline(in, result.output);
        return result;
    }

  private:
    static void write_all(int fd, const std::string& data) {
        std::size_t done = 0;
        while (done < data.size()) {
            const auto n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                std::exit(1);
            }
            done += static_cast<std::size_t>(n);
        }
    }
    static std::string read_line(int fd) {
        std::string line;
        char c = 0;
        while (read(fd, &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        return line;
    }
    static bool read_exact(int fd, std::string& out, std::size_t n) {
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
    [[noreturn]] static void serve(int in, int out) {
        for (;;) {
            const std::string header = read_line(in);
            std::string message;
            if (header.empty() || !read_exact(in, message, std::strtoul(header.c_str(), nullptr, 10))) {
                _exit(0);
            }
            std::size_t at = 0;
            auto take = [&] {
                const std::size_t colon = message.find(':', at);
                const std::size_t n = std::strtoul(message.c_str() + at, nullptr, 10);
                std::string field = message.substr(colon + 1, n);
                at = colon + 1 + n;
                return field;
            };
            const stdfs::path output = take();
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

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
};

// The environment of the children: no proxies, and the network overrides that send every host to the
// server and trust the test CA.
inline std::vector<std::string> child_environment(const stdfs::path& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto name = entry.substr(0, entry.find('='));
        std::string lower(name);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (lower.ends_with("_proxy") || name == tovrin_core::dev_network::kVariable) {
            continue;
        }
        env.emplace_back(entry);
    }
    env.push_back(std::string(tovrin_core::dev_network::kVariable) + "=" + overrides.string());
    return env;
}

// The CPU time this process (every thread) has used so far: the server's share of a run.
inline double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

} // namespace bench
