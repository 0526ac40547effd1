// TCP listeners that accept a connection and close it at once, for the launcher's estimated pings, which
// time TCP connections to port 443 of a world's host. Port 443 needs the right to bind low ports: an
// address that cannot be bound is left out (its world then shows no estimate). The port is shared with other
// processes that ask for the same (SO_REUSEPORT), so two worlds can run side by side.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tovrin_tools::world {

class PortListeners {
  public:
    PortListeners(const std::vector<std::string>& addresses, std::uint16_t port);
    ~PortListeners();
    PortListeners(const PortListeners&) = delete;
    PortListeners& operator=(const PortListeners&) = delete;

    // The addresses that listen.
    [[nodiscard]] const std::vector<std::string>& listening() const { return listening_; }

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
    std::vector<std::string> listening_;
};

} // namespace tovrin_tools::world
