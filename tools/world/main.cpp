// tovrin-world: a local stand-in for the game's servers, on loopback only, for running and testing the
// launcher on a development machine (see world.hpp for what it serves). It prints the demo accounts and
// the network file to point a launcher at, then runs until SIGINT or SIGTERM and removes its folder.
//
//   tovrin-world [--dir FOLDER] [--ready-fd FD] [--captcha click|auto] [--seed N] [--cut RATE]
//                [--corrupt RATE] [--stall RATE] [--stall-ms MS]
//
// --dir names the folder to make (it must not exist yet); by default a new one under the temporary folder.
// --ready-fd names an open file descriptor on which the network file's path is written as one line once the
// world answers (for a program that starts the world). --captcha auto makes the stand-in captcha press its
// own button once it shows (for runs without a person); by default it waits for a click. The rates (0 to 1)
// make the content mirrors cut connections, answer wrong bytes and stall at random, drawn from the seed; a
// stall lasts --stall-ms, or with 0 (the default) until the client gives up.
#include "core/env/env.hpp"
#include "tools/world/world.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <unistd.h>

namespace {

namespace stdfs = std::filesystem;
using namespace tovrin_tools::world;

struct Options {
    std::optional<stdfs::path> dir;
    int ready_fd = -1;
    Faults faults;
    Captcha captcha = Captcha::Click;
};

constexpr std::string_view kUsage =
    "usage: tovrin-world [--dir FOLDER] [--ready-fd FD] [--captcha click|auto] [--seed N] [--cut RATE] "
    "[--corrupt RATE] [--stall RATE] [--stall-ms MS]\n";

std::optional<double> rate(const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    if (end == text.c_str() || *end != '\0' || !(value >= 0.0 && value <= 1.0)) {
        return std::nullopt;
    }
    return value;
}

std::optional<unsigned long> whole(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9) {
        return std::nullopt;
    }
    return std::stoul(text);
}

std::optional<Options> read_options(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            return std::nullopt;
        }
        const std::string value = argv[i + 1];
        std::optional<double> r;
        std::optional<unsigned long> n;
        if (name == "--dir" && !value.empty()) {
            options.dir = stdfs::absolute(value);
        } else if (name == "--ready-fd" && (n = whole(value))) {
            options.ready_fd = static_cast<int>(*n);
        } else if (name == "--captcha" && (value == "click" || value == "auto")) {
            options.captcha = value == "auto" ? Captcha::SolvesItself : Captcha::Click;
        } else if (name == "--seed" && (n = whole(value))) {
            options.faults.seed = static_cast<std::uint32_t>(*n);
        } else if (name == "--stall-ms" && (n = whole(value))) {
            options.faults.stall_for = std::chrono::milliseconds(*n);
        } else if (name == "--cut" && (r = rate(value))) {
            options.faults.cut = *r;
        } else if (name == "--corrupt" && (r = rate(value))) {
            options.faults.corrupt = *r;
        } else if (name == "--stall" && (r = rate(value))) {
            options.faults.stall = *r;
        } else {
            return std::nullopt;
        }
    }
    if (options.faults.cut + options.faults.corrupt + options.faults.stall > 1.0) {
        return std::nullopt;
    }
    return options;
}

std::optional<stdfs::path> make_folder(const std::optional<stdfs::path>& wanted) {
    if (wanted) {
        std::error_code ec;
        if (!stdfs::create_directory(*wanted, ec)) {
            return std::nullopt;
        }
        return wanted;
    }
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        (stdfs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") / "tovrin-world-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        return std::nullopt;
    }
    return stdfs::path(pattern);
}

void print_welcome(const LocalWorld& world) {
    const auto network_file = world.network_file();
    std::string text = "tovrin-world: a local game world on loopback\n\ndemo accounts:\n";
    for (const auto& account : demo_accounts()) {
        text += fmt::format("  {:<12} {} / {}{}\n", tovrin_core::env::name(account.env), account.user,
                            account.password, account.captcha ? "   (asks for a captcha)" : "");
    }
    if (!world.estimates_pings()) {
        text += "\nworlds are pinged only once played: port 443 of 127.0.77.x could not be bound\n";
    }
    text += fmt::format("\nupdate offered: {}\n\nnetwork file: {}\npoint the launcher at it with:\n"
                        "  TOVRIN_DEV_NETWORK={} <launcher>\n\nstop with Ctrl+C\n",
                        kNewerVersion, network_file.string(), network_file.string());
    std::cout << text << std::flush;
}

} // namespace

int main(int argc, char** argv) {
    // The portal's pages come from the source tree's fixtures.
    setenv("TOVRIN_SOURCE_DIR", TOVRIN_SOURCE_DIR, 0);
    const auto options = read_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return 2;
    }
    // The servers' threads inherit the blocked signals, so only the wait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const auto folder = make_folder(options->dir);
    if (!folder) {
        std::cerr << "tovrin-world: cannot make the folder " << options->dir.value_or("").string() << "\n";
        return 1;
    }
    int status = 0;
    try {
        LocalWorld world(*folder, options->faults, options->captcha);
        print_welcome(world);
        if (options->ready_fd >= 0) {
            const std::string line = world.network_file().string() + "\n";
            (void)!::write(options->ready_fd, line.data(), line.size());
            ::close(options->ready_fd);
        }
        int signal = 0;
        sigwait(&stop, &signal);
        std::cout << "tovrin-world: stopping\n" << std::flush;
    } catch (const std::exception& error) {
        std::cerr << "tovrin-world: " << error.what() << "\n";
        status = 1;
    }
    std::error_code ignored;
    stdfs::remove_all(*folder, ignored);
    return status;
}
