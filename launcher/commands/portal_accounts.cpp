#include "launcher/commands/portal_accounts.hpp"

#include "core/env/env.hpp"
#include "core/text/text.hpp"
#include "launcher/dto/json.hpp"
#include "launcher/state/sign_in.hpp"
#include "launcher/state/sign_out.hpp"
#include "launcher/vault/vault.hpp"

namespace tovrin_launcher::commands {

namespace rt = tovrin_core::runtime;

rt::Task<Outcome> sign_in(std::shared_ptr<AppState> state, Json args) {
    // The portal and the credential store get the name without the blanks a paste may bring along.
    const std::string user = tovrin_core::text::trim(args.at("user").get<std::string>());
    std::optional<std::string> password;
    if (const auto found = args.find("password"); found != args.end() && !found->is_null()) {
        password = found->get<std::string>();
    }
    const bool remember = args.at("remember").get<bool>();
    // The environment the password belongs to is the one the sign-in runs for.
    const auto env = state::settings_snapshot(*state).env;

    auto signing_in = state::sign_in_portal(*state, user, password);
    auto rows = co_await std::move(signing_in);
    if (!rows) {
        co_return std::unexpected(std::move(rows.error()));
    }
    // Without a typed password the session or the saved password was used: the store stays as it is.
    if (password) {
        auto& credentials = *state->sign_in_system.credentials;
        if (remember) {
            if (auto saved = vault::save_password(credentials, env, user, *password); !saved) {
                co_return std::unexpected(dto::CommandError::local(saved.error().display()));
            }
        } else {
            vault::delete_saved_password(credentials, env, user);
        }
    }
    co_return dto::write_value(*rows);
}

rt::Task<Outcome> sign_out(std::shared_ptr<AppState> state, Json args) {
    const auto env = tovrin_core::env::environment_from_json(args.at("env"));
    if (!env) { // the dispatcher refuses such a call before it gets here
        co_return std::unexpected(dto::CommandError::local(env.error()));
    }
    auto signing_out = state::sign_out_portal(state, *env, args.at("user").get<std::string>());
    co_await std::move(signing_out);
    co_return Json(nullptr);
}

void register_portal_account_commands(Dispatcher& dispatcher) {
    dispatcher.on_task("sign_in", sign_in);
    dispatcher.on_task("sign_out", sign_out);
}

} // namespace tovrin_launcher::commands
