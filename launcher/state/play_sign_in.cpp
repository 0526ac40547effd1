#include "launcher/state/play_sign_in.hpp"

#include "launcher/state/sign_in.hpp"

namespace tovrin_launcher::state {

// A play signs in as the page's sign-in does without a typed password: the live session, else the saved
// password (with a captcha when the portal asks); the world list it answers is not needed here.
tovrin_core::runtime::Task<std::expected<void, dto::CommandError>>
sign_in_for_play(std::shared_ptr<AppState> state, std::string user) {
    auto signed_in = co_await sign_in_portal(*state, std::move(user), std::nullopt);
    if (!signed_in) {
        co_return std::unexpected(std::move(signed_in.error()));
    }
    co_return std::expected<void, dto::CommandError>{};
}

} // namespace tovrin_launcher::state
