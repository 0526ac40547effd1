/*
 * Serves credential reads, writes and removals from a map keyed by target, with a mutex around
 * every access. The two failure switches are checked before the map is touched, so a failed write
 * leaves the old entry as it was.
 */
#include "tests/support/memory_credentials.hpp"

namespace tovrin_test {

using tovrin_platform::IoError;
using tovrin_platform::StoredCredential;

std::expected<std::optional<StoredCredential>, IoError> MemoryCredentials::read(std::string_view target) {
    std::lock_guard lock(mutex_);
    if (fail_reads_) {
        return std::unexpected(IoError::other("the keyring is locked"));
    }
    const auto found = items_.find(target);
    if (found == items_.end()) {
        // A missing target is a success without a value; the error case is kept for a keyring that
        // fails.
        return std::optional<StoredCredential>();
    }
    return std::optional<StoredCredential>(found->second);
}

std::expected<void, IoError> MemoryCredentials::write(std::string_view target, std::string_view user,
                                                      std::string_view secret) {
    std::lock_guard lock(mutex_);
    if (fail_writes_) {
        return std::unexpected(IoError::other("the keyring is locked"));
    }
    // A second write to the same target replaces both user and secret.
    items_.insert_or_assign(std::string(target), StoredCredential{std::string(user), std::string(secret)});
    return {};
}

std::expected<void, IoError> MemoryCredentials::remove(std::string_view target) {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(target);
    if (found == items_.end()) {
        // Unlike read, removing a missing target is an error, and neither failure switch affects
        // removal.
        return std::unexpected(IoError::other(std::string(tovrin_platform::kNoCredential)));
    }
    items_.erase(found);
    return {};
}

std::map<std::string, StoredCredential> MemoryCredentials::items() const {
    std::lock_guard lock(mutex_);
    // Copied by range because items_ has a transparent comparator, which makes it a different map
    // type.
    return {items_.begin(), items_.end()};
}

void MemoryCredentials::fail_reads(bool fail) {
    std::lock_guard lock(mutex_);
    fail_reads_ = fail;
}

void MemoryCredentials::fail_writes(bool fail) {
    std::lock_guard lock(mutex_);
    fail_writes_ = fail;
}

} // namespace tovrin_test
