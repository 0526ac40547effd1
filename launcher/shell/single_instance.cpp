#include "launcher/shell/single_instance.hpp"

#include "platform/folders.hpp"

#include <glib-unix.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace tovrin_launcher::shell {

namespace {

sockaddr_un address_of(const std::string& name, socklen_t& length) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract: a leading NUL, then the name (cut to the space there is).
    const auto size = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), size);
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + size);
    return address;
}

bool send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Hands the arguments to the instance holding `name`: true when it took them.
bool hand_over(const std::string& name, const std::vector<std::string>& args) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    socklen_t length = 0;
    const auto address = address_of(name, length);
    std::string message;
    for (const auto& arg : args) {
        message += arg;
        message.push_back('\0');
    }
    const bool handed =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && send_all(fd, message);
    ::close(fd);
    return handed;
}

} // namespace

std::string instance_name(const std::filesystem::path& data_dir) {
    // FNV-1a of the settings folder: launches that would share settings and log files are one instance.
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : data_dir.string()) {
        hash = (hash ^ c) * 0x100000001b3ull;
    }
    return fmt::format("{}.{}.{:016x}", tovrin_platform::kAppId, ::getuid(), hash);
}

std::optional<SingleInstance> SingleInstance::claim(const std::string& name,
                                                    const std::vector<std::string>& args) {
    socklen_t length = 0;
    const auto address = address_of(name, length);
    // The holder may end between a failed bind and the connect: then try to take its place again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            return SingleInstance(-1);
        }
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 16) == 0) {
            return SingleInstance(fd);
        }
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) {
            return SingleInstance(-1);
        }
        if (hand_over(name, args)) {
            return std::nullopt;
        }
    }
    return SingleInstance(-1);
}

SingleInstance::SingleInstance(SingleInstance&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), source_(std::exchange(other.source_, 0)),
      later_(std::move(other.later_)) {
    if (source_ != 0) {
        // The watch refers to the guard by address: move it along.
        g_source_remove(source_);
        source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_ready), this);
    }
}

SingleInstance::~SingleInstance() {
    if (source_ != 0) {
        g_source_remove(source_);
    }
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void SingleInstance::watch(std::function<void(std::vector<std::string>)> later) {
    later_ = std::move(later);
    if (fd_ >= 0 && source_ == 0) {
        source_ = g_unix_fd_add(fd_, G_IO_IN, reinterpret_cast<GUnixFDSourceFunc>(&on_ready), this);
    }
}

int SingleInstance::on_ready(int fd, unsigned, void* data) {
    auto* self = static_cast<SingleInstance*>(data);
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
        return G_SOURCE_CONTINUE;
    }
    // The later launch writes its few arguments and closes at once; a silent peer cannot hold the loop
    // for more than a second.
    const timeval limit{1, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string message;
    char buffer[4096];
    while (message.size() < (1u << 20)) {
        const auto n = ::read(peer, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(peer);
    std::vector<std::string> args;
    for (std::size_t start = 0; start < message.size();) {
        const auto end = message.find('\0', start);
        args.push_back(message.substr(start, end - start));
        start = end == std::string::npos ? message.size() : end + 1;
    }
    if (self->later_) {
        self->later_(std::move(args));
    }
    return G_SOURCE_CONTINUE;
}

} // namespace tovrin_launcher::shell
