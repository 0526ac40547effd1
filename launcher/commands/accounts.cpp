#include "launcher/commands/accounts.hpp"

#include "core/env/env.hpp"
#include "core/text/text.hpp"
#include "launcher/dto/json.hpp"
#include "launcher/state/accounts.hpp"
#include "launcher/vault/vault.hpp"

#include <utility>

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;
namespace text = tovrin_core::text;

namespace {

rt::Task<Json> account_list(std::shared_ptr<AppState> state) {
    auto listing = state::list_accounts(std::move(state));
    const auto list = co_await std::move(listing);
    co_return dto::write_value(list);
}

// The profile without the account: its names as the player may have typed them in other letter cases, its
// account id (keyed by the lower-cased name) and its place as the last account.
void forget_in_profile(dto::Profile& profile, const std::string& user) {
    std::erase_if(profile.accounts,
                  [&](const std::string& name) { return text::equal_ignoring_ascii_case(name, user); });
    profile.account_ids.erase(text::to_lower(user));
    if (profile.last_account && text::equal_ignoring_ascii_case(*profile.last_account, user)) {
        profile.last_account.reset();
    }
}

} // namespace

rt::Task<Outcome> accounts(std::shared_ptr<AppState> state, Json) {
    auto listing = account_list(std::move(state));
    co_return co_await std::move(listing);
}

rt::Task<Outcome> remove_account(std::shared_ptr<AppState> state, Json args) {
    const auto env = tovrin_core::env::environment_from_json(args.at("env"));
    if (!env) { // the dispatcher refuses such a call before it gets here
        co_return std::unexpected(dto::CommandError::local(env.error()));
    }
    const auto user = args.at("user").get<std::string>();
    vault::delete_saved_password(*state->sign_in_system.credentials, *env, user);
    {
        // The session is dropped without a logout: the portal's session simply runs out.
        auto locking = state->sessions_mutex.lock();
        auto sessions_lock = co_await std::move(locking);
        state->sessions.erase(state::SessionKey{*env, text::to_lower(user)});
    }
    {
        std::lock_guard settings_lock(state->settings_mutex);
        forget_in_profile(state->settings.profiles[*env], user);
        state::persist_settings(*state, state->settings);
    }
    auto listing = account_list(std::move(state));
    co_return co_await std::move(listing);
}

void register_account_commands(Dispatcher& dispatcher) {
    dispatcher.on_task("accounts", accounts);
    dispatcher.on_task("remove_account", remove_account);
}

} // namespace tovrin_launcher::commands
