// One launcher per user and settings folder: the first launch holds an abstract Unix socket named after
// the application id, the user id and the settings folder; a later launch connects to it, hands over its
// arguments and ends, and the first one is told on its UI thread. An abstract socket vanishes with its
// process, so a crashed launcher never blocks the next start.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tovrin_launcher::shell {

// The socket name (without its leading NUL) for this user and settings folder.
[[nodiscard]] std::string instance_name(const std::filesystem::path& data_dir);

class SingleInstance {
  public:
    // The first launch's guard, or nothing when another launch holds `name`: then `args` were handed to
    // it. A guard is also given when the socket cannot be made at all (the launcher then runs unguarded
    // rather than not at all).
    [[nodiscard]] static std::optional<SingleInstance> claim(const std::string& name,
                                                             const std::vector<std::string>& args);
    SingleInstance(SingleInstance&& other) noexcept;
    SingleInstance& operator=(SingleInstance&&) = delete;
    ~SingleInstance();

    // From now on, each later launch's arguments reach `later` on the GTK main loop.
    void watch(std::function<void(std::vector<std::string>)> later);

  private:
    explicit SingleInstance(int fd) : fd_(fd) {}
    static int on_ready(int fd, unsigned condition, void* self);

    int fd_ = -1;
    unsigned source_ = 0;
    std::function<void(std::vector<std::string>)> later_;
};

} // namespace tovrin_launcher::shell
