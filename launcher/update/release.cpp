/*
 * Turns the update server's JSON answer into a Release and puts versions in order. read_release
 * runs the version text through parse_version before returning it, so a caller can parse
 * Release::version again and count on a result. parse_version splits the text into three numbers
 * and a pre-release, and is_newer compares those from most to least significant. Failures come
 * back as error texts, and no state is kept between calls.
 */
#include "launcher/update/release.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <vector>

namespace tovrin_launcher::update {

namespace {

// from_chars stops at the first character that is not a digit, so the end check is what refuses
// "7x". A leading zero is refused except in "0" itself, and a value over 64 bits fails through ec.
bool read_number(std::string_view text, std::uint64_t& out) {
    if (text.empty() || (text.size() > 1 && text.front() == '0')) {
        return false;
    }
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

bool is_numeric(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and empty text gives one empty part, which
// lets parse_version refuse them. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split_dots(std::string_view text) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto dot = text.find('.');
        parts.push_back(text.substr(0, dot));
        if (dot == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(dot + 1);
    }
}

// Pre-release order: identifiers left to right, numbers by value and below words, words by their bytes;
// a longer list wins when all before are equal.
int compare_pre_release(std::string_view a, std::string_view b) {
    const auto left = split_dots(a);
    const auto right = split_dots(b);
    for (std::size_t i = 0; i < left.size() && i < right.size(); ++i) {
        const bool left_number = is_numeric(left[i]);
        const bool right_number = is_numeric(right[i]);
        if (left_number && right_number) {
            // The number with more digits counts as larger, so 9 comes before 10 without a
            // conversion that a long identifier could overflow. At equal length the byte
            // comparison below gives the order.
            if (left[i].size() != right[i].size()) {
                return left[i].size() < right[i].size() ? -1 : 1;
            }
        } else if (left_number != right_number) {
            return left_number ? -1 : 1;
        }
        if (const int order = left[i].compare(right[i]); order != 0) {
            return order < 0 ? -1 : 1;
        }
    }
    return left.size() == right.size() ? 0 : (left.size() < right.size() ? -1 : 1);
}

} // namespace

std::expected<Version, std::string> parse_version(std::string_view text) {
    const auto invalid = [&] { return std::unexpected(fmt::format("invalid version \"{}\"", text)); };
    // Build data is cut off first because it may hold a dash: in "1.2.3+a-b" that dash must not
    // start a pre-release.
    std::string_view rest = text.substr(0, text.find('+'));
    Version version;
    if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(rest.substr(dash + 1));
        rest = rest.substr(0, dash);
        // A dash with nothing after it still gives one empty part, so "1.2.3-" is refused rather
        // than read as 1.2.3.
        for (const auto part : split_dots(version.pre_release)) {
            if (part.empty()) {
                return invalid();
            }
        }
    }
    const auto numbers = split_dots(rest);
    if (numbers.size() != 3 || !read_number(numbers[0], version.major) ||
        !read_number(numbers[1], version.minor) || !read_number(numbers[2], version.patch)) {
        return invalid();
    }
    return version;
}

bool is_newer(const Version& candidate, const Version& current) {
    if (candidate.major != current.major) {
        return candidate.major > current.major;
    }
    if (candidate.minor != current.minor) {
        return candidate.minor > current.minor;
    }
    if (candidate.patch != current.patch) {
        return candidate.patch > current.patch;
    }
    // A release comes after every pre-release of its own version.
    if (candidate.pre_release.empty() || current.pre_release.empty()) {
        // 1.0.0 is newer than 1.0.0-rc.1 but not the reverse, and two equal releases give false.
        return candidate.pre_release.empty() && !current.pre_release.empty();
    }
    return compare_pre_release(candidate.pre_release, current.pre_release) > 0;
}

std::expected<Release, std::string> read_release(std::string_view json_text, std::string_view platform) {
    // With exceptions turned off, malformed JSON comes back as a discarded value instead of
    // throwing.
    const auto json = nlohmann::json::parse(json_text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return std::unexpected("the update server's answer is not a JSON object");
    }
    const auto version = json.find("version");
    if (version == json.end() || !version->is_string()) {
        return std::unexpected("the update server's answer names no version");
    }
    Release release;
    release.version = version->get<std::string>();
    // Some servers write the version with a leading "v".
    if (release.version.starts_with('v')) {
        release.version.erase(0, 1);
    }
    if (auto parsed = parse_version(release.version); !parsed) {
        return std::unexpected(fmt::format("the update server's answer names an {}", parsed.error()));
    }
    const auto platforms = json.find("platforms");
    if (platforms == json.end() || !platforms->is_object() || !platforms->contains(platform)) {
        return std::unexpected(fmt::format("the update server offers nothing for {}", platform));
    }
    // The const operator[] must not be given a missing key, which the contains test above rules
    // out. On an entry that is not an object, find gives end(), so both lookups may come before
    // the is_object test.
    const auto& entry = (*platforms)[std::string(platform)];
    const auto url = entry.find("url");
    const auto signature = entry.find("signature");
    if (!entry.is_object() || url == entry.end() || !url->is_string() || signature == entry.end() ||
        !signature->is_string()) {
        return std::unexpected(
            fmt::format("the update server's entry for {} lacks its url or signature", platform));
    }
    release.url = url->get<std::string>();
    release.signature = signature->get<std::string>();
    return release;
}

} // namespace tovrin_launcher::update
