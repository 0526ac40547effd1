// An in-memory credential store for tests: the platform's credential interface over a map, with switches
// that make reads or writes fail as a broken keyring would.
#pragma once

#include "platform/credentials.hpp"

#include <map>
#include <mutex>
#include <string>

namespace tovrin_test {

class MemoryCredentials final : public tovrin_platform::Credentials {
  public:
    std::expected<std::optional<tovrin_platform::StoredCredential>, tovrin_platform::IoError>
    read(std::string_view target) override;
    std::expected<void, tovrin_platform::IoError> write(std::string_view target, std::string_view user,
                                                        std::string_view secret) override;
    std::expected<void, tovrin_platform::IoError> remove(std::string_view target) override;

    // Every credential by target.
    [[nodiscard]] std::map<std::string, tovrin_platform::StoredCredential> items() const;
    void fail_reads(bool fail);
    void fail_writes(bool fail);

  private:
    mutable std::mutex mutex_;
    std::map<std::string, tovrin_platform::StoredCredential, std::less<>> items_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
};

} // namespace tovrin_test
