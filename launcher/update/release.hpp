// What the update server publishes about the newest launcher, and how versions compare. The server
// answers "/api/launcher/latest" with 204 (nothing published) or a JSON object:
//   {"version": "0.1.7", "notes": "...", "platforms": {"linux-x86_64": {"url": "https://...",
//    "signature": "<the installer's .minisig file>"}, "windows-x86_64": {...}}}
// Only "version" and this system's platform entry are read; other members are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tovrin_launcher::update {

// The launcher's own version: the one bootstrap reports and updates are compared with.
inline constexpr std::string_view kLauncherVersion = "0.1.6";

// The platform entry this build installs from.
#if defined(_WIN32)
inline constexpr std::string_view kPlatform = "windows-x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kPlatform = "linux-aarch64";
#else
inline constexpr std::string_view kPlatform = "linux-x86_64";
#endif

// A semantic version: "MAJOR.MINOR.PATCH", optionally "-" and a pre-release, optionally "+" and build
// data (ignored when comparing).
struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;
};

[[nodiscard]] std::expected<Version, std::string> parse_version(std::string_view text);

// Whether `candidate` comes after `current` in semantic-version order.
[[nodiscard]] bool is_newer(const Version& candidate, const Version& current);

// One published release for this platform.
struct Release {
    std::string version;
    std::string url;       // the installer
    std::string signature; // its minisign signature file
};

// The release in the server's answer for the platform, or why it cannot be read.
[[nodiscard]] std::expected<Release, std::string> read_release(std::string_view json_text,
                                                               std::string_view platform);

} // namespace tovrin_launcher::update
