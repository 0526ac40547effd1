/*
 * Checks three text and path rules used when a game client is started: how the portal's arguments
 * and the player's options become one command line, which server addresses are accepted and in
 * what spelling, and which folder belongs to a client slot. Each function is called directly with
 * fixed input and its exact result compared. No process, portal or shared state is involved, so
 * the tests can run in any order.
 */
#include "launcher/state/play.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrin_launcher::state;
using tovrin_launcher::dto::Window;
using tovrin_net::portal::GameArg;

// "w" and "fullscreen" appear twice to show which occurrence is edited, and an argument without a
// value stands for a bare flag. The two window handle arguments must be gone from each resulting
// line.
const std::vector<GameArg> kPage{{"sid", "0123"},
                                 {"rooturl", "httpnz://dl.drakensang.com/cdndata"},
                                 {"w", "888"},
                                 {"fullscreen", std::nullopt},
                                 {"receiverwindow", "1234"},
                                 {"w", "999"},
                                 {"parentwindow", "\"main\""},
                                 {"fullscreen", "1"}};

TEST(GameCommandLine, WindowMultipleAndStreamingEditThePortalsLine) {
    // In the compact case the first "w" goes from 888 to 768, the second stays 999, both
    // "fullscreen" arguments go, and "-h 480" is appended. A streaming host replaces the host in
    // "-rooturl" and adds "-cdnurl"; one with a slash in it changes nothing.
    const struct {
        std::string name;
        GameLineOptions options;
        std::string line;
    } cases[] = {
        {"compact",
         {Window::compact(), false, std::nullopt},
         "-sid 0123 -rooturl httpnz://dl.drakensang.com/cdndata -w 768 -w 999 -h 480"},
        {"windowed",
         {Window::windowed(1280, 720), false, std::nullopt},
         "-sid 0123 -rooturl httpnz://dl.drakensang.com/cdndata -w 1280 -w 999 -h 720"},
        {"fullscreen keeps the portal's size",
         {Window::fullscreen(), false, std::nullopt},
         "-sid 0123 -rooturl httpnz://dl.drakensang.com/cdndata -w 888 -fullscreen -w 999 -fullscreen 1"},
        {"multiple",
         {Window::compact(), true, std::nullopt},
         "-sid 0123 -rooturl httpnz://dl.drakensang.com/cdndata -w 768 -w 999 -h 480 -multiple"},
        {"streaming",
         {Window::compact(), false, "m1.drakensang.com"},
         "-sid 0123 -rooturl httpnz://m1.drakensang.com/cdndata -w 768 -w 999 -h 480 -cdnurl "
         "httpnz://m1.drakensang.com/cdndata"},
        {"a streaming host that is no plain host name",
         {Window::compact(), false, "m1.example/evil"},
         "-sid 0123 -rooturl httpnz://dl.drakensang.com/cdndata -w 768 -w 999 -h 480"},
        {"all of it",
         {Window::fullscreen(), true, "203.0.113.9"},
         "-sid 0123 -rooturl httpnz://203.0.113.9/cdndata -w 888 -fullscreen -w 999 -fullscreen 1 -multiple "
         "-cdnurl httpnz://203.0.113.9/cdndata"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(game_command_line(kPage, c.options), c.line) << c.name;
    }
}

TEST(GameCommandLine, AFlagThatIsThereAlreadyIsNotAddedTwice) {
    // "multiple" keeps its place but loses its value "yes".
    const std::vector<GameArg> page{{"sid", "1"}, {"multiple", "yes"}, {"fullscreen", std::nullopt}};
    EXPECT_EQ(game_command_line(page, {Window::fullscreen(), true, std::nullopt}),
              "-sid 1 -multiple -fullscreen");
    // With no arguments to edit, the size is simply appended.
    EXPECT_EQ(game_command_line({}, {Window::compact(), false, std::nullopt}), "-w 768 -h 480");
}

TEST(GameServerAddress, OnlySocketAddressesAreRemembered) {
    // Accepted addresses come back in one spelling: port 03000 becomes 3000, and IPv6 is
    // lower-cased and shortened. Port 65536 is one past the highest, a leading zero in an IPv4
    // part is refused, and IPv6 needs its brackets.
    const struct {
        std::string text;
        std::optional<std::string> address;
    } cases[] = {
        {"203.0.113.7:3000", "203.0.113.7:3000"},
        {"203.0.113.7:03000", "203.0.113.7:3000"},
        {"0.0.0.0:0", "0.0.0.0:0"},
        {"[2001:DB8:0:0::1]:443", "[2001:db8::1]:443"},
        {"[::ffff:203.0.113.7]:1", "[::ffff:203.0.113.7]:1"},
        {"203.0.113.7", std::nullopt},
        {"203.0.113.7:", std::nullopt},
        {"203.0.113.7:65536", std::nullopt},
        {"203.0.113.7:+80", std::nullopt},
        {"203.0.113.7:80x", std::nullopt},
        {"203.0.113:80", std::nullopt},
        {"203.0.113.07:80", std::nullopt},
        {"game.drakensang.com:3000", std::nullopt},
        {"2001:db8::1:443", std::nullopt},
        {"[2001:db8::1]", std::nullopt},
        {"[fe80::1%2]:80", std::nullopt},
        {"[203.0.113.7]:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(game_server_address(c.text), c.address) << c.text;
    }
}

// Slot 0 is the main folder and slots 1 to 16 are the sandboxes, 17 locations together.
TEST(ClientLocation, TheMainFolderThenSixteenSandboxFolders) {
    const std::filesystem::path folder = "/content/production";
    EXPECT_EQ(client_location(folder, 0), folder);
    EXPECT_EQ(client_location(folder, 1), folder / "sandbox" / "1");
    EXPECT_EQ(client_location(folder, 16), folder / "sandbox" / "16");
}

} // namespace
