// The system's credential store: one secret per target name, with the user name it belongs to. The store
// keeps the secret as bytes; what they mean (UTF-8 text, a size limit) is the caller's business.
//
// On Linux the store is the Secret Service keyring (through libsecret): one item per target, found by its
// attribute `target`, with the user name as the item's label.
#pragma once

#include "core/error/io_error.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_platform {

using tovrin_core::error::IoError;

struct StoredCredential {
    std::string user;   // the user name as it was written last
    std::string secret; // the secret's bytes, unchanged
};

class Credentials {
  public:
    virtual ~Credentials() = default;
    // The credential of the target; none when the store holds none for it.
    [[nodiscard]] virtual std::expected<std::optional<StoredCredential>, IoError>
    read(std::string_view target) = 0;
    // Creates the target's credential or replaces the one there.
    [[nodiscard]] virtual std::expected<void, IoError> write(std::string_view target, std::string_view user,
                                                             std::string_view secret) = 0;
    // Deletes the target's credential; a target without one is the failure "no credential to delete".
    [[nodiscard]] virtual std::expected<void, IoError> remove(std::string_view target) = 0;
};

// The text of the failure `remove` gives for a target that has no credential.
inline constexpr std::string_view kNoCredential = "no credential to delete";

// The running system's credential store.
[[nodiscard]] Credentials& system_credentials();

} // namespace tovrin_platform
