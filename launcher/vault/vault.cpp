/*
 * Reads, saves and deletes remembered passwords in a credential store that the caller passes in.
 * All three operations build their key with credential_target, so a change to its format would
 * leave passwords saved earlier unfound. no_credential_store gives them a store to work with when
 * there is no real one.
 */
#include "launcher/vault/vault.hpp"

#include "core/log/log.hpp"
#include "core/text/text.hpp"

namespace tovrin_launcher::vault {

namespace tlog = tovrin_core::log;

std::string credential_target(Environment env, std::string_view user) {
    std::string target = "tovrin-launcher:";
    // In production "PlayerOne" becomes "tovrin-launcher:playerone"; other environments put their
    // name and a colon before the user.
    if (env != Environment::Production) {
        target += tovrin_core::env::name(env);
        target += ':';
    }
    target += tovrin_core::text::to_lower(user);
    return target;
}

std::optional<std::string> read_saved_password(Credentials& store, Environment env, std::string_view user) {
    auto found = store.read(credential_target(env, user));
    if (!found || !*found) {
        return std::nullopt;
    }
    std::string bytes = std::move((*found)->secret);
    if (bytes.size() > kMaxPasswordBytes) {
        // Another program may have written a longer secret; only what we could have written counts, and a
        // cut through a character makes the whole password unreadable.
        bytes.resize(kMaxPasswordBytes);
    }
    // A two-byte character after 2047 ASCII bytes makes 2049; the cut leaves its first byte alone,
    // and this check then refuses the secret.
    if (!tovrin_core::text::is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    return bytes;
}

void delete_saved_password(Credentials& store, Environment env, std::string_view user) {
    if (auto removed = store.remove(credential_target(env, user)); !removed) {
        tlog::debug(kLogTarget, "no saved password to delete",
                    tlog::field("error", removed.error().display()));
    }
}

std::expected<void, IoError> save_password(Credentials& store, Environment env, std::string_view user,
                                           std::string_view password) {
    // The limit counts bytes, so 1024 two-byte characters just fit. The password must already be
    // UTF-8: it is not checked here, and read_saved_password gives none for other bytes.
    if (password.size() > kMaxPasswordBytes) {
        return std::unexpected(IoError::other(std::string(kPasswordTooLong)));
    }
    return store.write(credential_target(env, user), user, password);
}

namespace {

// Reading succeeds with nothing, so callers see no saved password, while writing fails so that a
// password is not reported as saved.
class NoStore final : public Credentials {
  public:
    std::expected<std::optional<tovrin_platform::StoredCredential>, IoError> read(std::string_view) override {
        return std::optional<tovrin_platform::StoredCredential>();
    }
    std::expected<void, IoError> write(std::string_view, std::string_view, std::string_view) override {
        return std::unexpected(IoError::other("no credential store is available"));
    }
    std::expected<void, IoError> remove(std::string_view) override {
        return std::unexpected(IoError::other(std::string(tovrin_platform::kNoCredential)));
    }
};

} // namespace

Credentials& no_credential_store() {
    // The one instance has no state and lives until the program ends, so callers can share the
    // reference.
    static NoStore store;
    return store;
}

} // namespace tovrin_launcher::vault
