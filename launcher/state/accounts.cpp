/*
 * Joins three sources into the page's account list: the settings' profiles give the names, the
 * open sessions the online state and the credential store the remembered flag. list_accounts walks
 * the profiles and has account_for_user fill in each entry.
 */
#include "launcher/state/accounts.hpp"

#include "core/text/text.hpp"
#include "launcher/vault/vault.hpp"

namespace tovrin_launcher::state {

dto::Account account_for_user(Environment env, std::string_view user, const dto::Profile& profile,
                              const std::map<SessionKey, tovrin_net::portal::PortalSession>& sessions,
                              tovrin_platform::Credentials& credentials) {
    const std::string key = tovrin_core::text::to_lower(user);
    dto::Account account{std::string(user), env, std::nullopt, false, false};
    // Sessions and stored ids are found by the lower-cased key: "Max" is looked up as "max", while
    // the entry and the password lookup keep "Max". A session without an id still counts as
    // online, and the id then comes from the profile.
    if (const auto session = sessions.find(SessionKey{env, key}); session != sessions.end()) {
        account.online = true;
        account.account_id = session->second.account_id;
    }
    if (!account.account_id) {
        if (const auto stored = profile.account_ids.find(key); stored != profile.account_ids.end()) {
            account.account_id = stored->second;
        }
    }
    // Read afresh every time: another launcher or the player may have changed the store meanwhile.
    account.remembered = vault::read_saved_password(credentials, env, user).has_value();
    return account;
}

tovrin_core::runtime::Task<std::vector<dto::Account>> list_accounts(std::shared_ptr<AppState> state) {
    const auto settings = settings_snapshot(*state);
    // Waiting suspends the task instead of blocking its thread. The settings lock was already
    // released with the snapshot, so the two are not held together.
    auto guard = co_await state->sessions_mutex.lock();
    std::vector<dto::Account> accounts;
    for (const auto& [env, profile] : settings.profiles) {
        for (const auto& user : profile.accounts) {
            accounts.push_back(
                account_for_user(env, user, profile, state->sessions, *state->sign_in_system.credentials));
        }
    }
    co_return accounts;
}

} // namespace tovrin_launcher::state
