// A throw-away Secret Service for tests: a private session bus from `dbus-run-session` with a
// gnome-keyring daemon on it, whose login keyring lives in a temporary home and is unlocked with a known
// throw-away password. While it lives, DBUS_SESSION_BUS_ADDRESS points at that bus; it stops the daemon and
// the bus when it ends. Without the programs it fails the test (it never skips).
//
// libsecret keeps its connection to the first bus it met for the whole process: start one session before
// the first credential call of the test executable and keep it (a test environment does that).
#pragma once

#include "tests/support/temp_dir.hpp"

#include <string>
#include <sys/types.h>

namespace tovrin_test {

class KeyringSession {
  public:
    KeyringSession();
    ~KeyringSession();
    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;

    // Whether the keyring answered on the bus.
    [[nodiscard]] bool ready() const { return !bus_address_.empty(); }
    [[nodiscard]] const std::string& bus_address() const { return bus_address_; }

  private:
    TempDir home_;
    pid_t pid_ = -1;
    int stop_fd_ = -1; // closing it lets the session end
    std::string bus_address_;
};

} // namespace tovrin_test
