// Saved passwords: the passwords the player asked the launcher to remember, one per environment and user
// name, kept in the system's credential store and nowhere else (never in the settings, never in the log).
//
// The credential's target name is "tovrin-launcher:", then for a test environment its wire name and ":",
// then the user name in full Unicode lower case: names that differ only in case share one credential. The
// secret is the password's UTF-8 bytes, at most 2048 of them; the credential's user name is the name as the
// player typed it.
#pragma once

#include "core/env/env.hpp"
#include "core/error/io_error.hpp"
#include "platform/credentials.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_launcher::vault {

using tovrin_core::env::Environment;
using tovrin_core::error::IoError;
using tovrin_platform::Credentials;

inline constexpr std::string_view kLogTarget = "tovrin_launcher::vault";
// The longest password the store takes, in bytes.
inline constexpr std::size_t kMaxPasswordBytes = 2048;
inline constexpr std::string_view kPasswordTooLong = "password too long";

// "tovrin-launcher:" [+ test environment + ":"] + the lower-cased user name.
[[nodiscard]] std::string credential_target(Environment env, std::string_view user);

// The saved password, or none: no credential, a store that cannot be read, or a secret whose first 2048
// bytes are not UTF-8 all count as none.
[[nodiscard]] std::optional<std::string> read_saved_password(Credentials& store, Environment env,
                                                             std::string_view user);

// Forgets the saved password; a failure (none saved included) is only logged at debug level.
void delete_saved_password(Credentials& store, Environment env, std::string_view user);

// Saves the password under the user name as typed, replacing any saved for the same target. Over 2048 bytes
// it writes nothing and fails with "password too long"; a failing store gives its own error.
[[nodiscard]] std::expected<void, IoError> save_password(Credentials& store, Environment env,
                                                         std::string_view user, std::string_view password);

// A store that holds nothing and takes nothing: the safe stand-in where no credential store was given.
[[nodiscard]] Credentials& no_credential_store();

} // namespace tovrin_launcher::vault
