// The pure parts of the play flow: the command line, the game server address and the client locations.
#include "launcher/state/play.hpp"

#include "net/http/url.hpp"
#include "net/sandbox/sandbox.hpp"

#include <asio/ip/address.hpp>

#include <charconv>

namespace tovrin_launcher::state {

namespace portal = tovrin_net::portal;

std::string game_command_line(std::vector<portal::GameArg> args, const GameLineOptions& options) {
    const bool fullscreen = options.window.mode == dto::Window::Mode::Fullscreen;
    if (fullscreen) {
        portal::set_game_arg(args, "fullscreen", std::nullopt);
    } else {
        // Compact mode uses its fixed size and ignores the stored width and height.
        const auto size = options.window.mode == dto::Window::Mode::Compact
                              ? dto::Window::COMPACT
                              : dto::Window::Size{options.window.width, options.window.height};
        portal::set_game_arg(args, "w", std::to_string(size.width));
        portal::set_game_arg(args, "h", std::to_string(size.height));
    }
    if (options.multiple) {
        portal::set_game_arg(args, "multiple", std::nullopt);
    }
    // A host name that is not valid is skipped, and the page's own streaming roots remain.
    if (options.streaming_host && tovrin_net::http::is_valid_host(*options.streaming_host)) {
        const std::string root = "httpnz://" + *options.streaming_host + "/cdndata";
        portal::set_game_arg(args, "rooturl", root);
        portal::set_game_arg(args, "cdnurl", root);
    }
    // The page's arguments may already hold "fullscreen", which would contradict the window size
    // set above.
    if (!fullscreen) {
        portal::remove_game_args(args, "fullscreen");
    }
    portal::remove_game_args(args, "receiverwindow");
    portal::remove_game_args(args, "parentwindow");
    return portal::join_game_args(args);
}

// Splits host and port, checks both and writes them out anew. For "[::1]:0080" the bracket closes
// at index 4, the host is "::1" and the port text "0080", which gives "[::1]:80".
std::optional<std::string> game_server_address(std::string_view text) {
    std::string_view host;
    std::string_view port;
    const bool v6 = text.starts_with('[');
    if (v6) {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        // An IPv6 address without brackets is cut at its first colon; the port text then still
        // holds a colon and is refused below.
        const auto colon = text.find(':');
        if (colon == std::string_view::npos) {
            return std::nullopt;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    std::uint16_t number = 0;
    // The 16-bit target makes 65536 an out-of-range error, and the test of the end pointer refuses
    // trailing text such as "80x". Port 0 passes.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The percent sign is refused here because the IPv6 parser would accept a zone suffix after
    // it.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() ||
        host.find('%') != std::string_view::npos) {
        return std::nullopt;
    }
    std::error_code error;
    if (v6) {
        const auto address = asio::ip::make_address_v6(std::string(host), error);
        return error ? std::nullopt
                     : std::optional("[" + address.to_string() + "]:" + std::to_string(number));
    }
    const auto address = asio::ip::make_address_v4(std::string(host), error);
    return error ? std::nullopt : std::optional(address.to_string() + ":" + std::to_string(number));
}

// The slot's range is not checked here; choose_location passes 1 up to the sandbox count.
std::filesystem::path client_location(const std::filesystem::path& env_folder, std::uint8_t slot) {
    return slot == 0 ? env_folder : tovrin_net::sandbox::sandbox_folders(env_folder, slot).env_dir;
}

} // namespace tovrin_launcher::state
