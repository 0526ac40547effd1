// The play page: any text reads without a crash; a command line that splits joins back to the same arguments.
#include "net/portal/play_page.hpp"

#include <cstdlib>
#include <string_view>

namespace portal = tovrin_net::portal;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (const auto page = portal::parse_play_page(text)) {
        if (!portal::game_arg_value(page->args, "sid") || !portal::game_arg_value(page->args, "instanceid")) {
            std::abort();
        }
    } else {
        (void)page.error().display();
    }

    if (const auto literal = portal::find_command_literal(text);
        literal && literal->find("-sid ") == std::string::npos) {
        std::abort();
    }

    if (const auto args = portal::split_game_args(text)) {
        const auto again = portal::split_game_args(portal::join_game_args(*args));
        if (!again || *again != *args) {
            std::abort();
        }
    }
    return 0;
}
