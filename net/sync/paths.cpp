/*
 * Checks a content path by length, bytes, segments and leading stem, in that order, and hands back
 * an owned copy or the first failure. The order carries weight: the length error holds just the
 * size, so the later errors copy a bounded text, and since the byte check refuses backslashes and
 * colons, splitting at "/" finds every separator. Table paths go through the same checks after
 * their suffix is added.
 */
#include "net/sync/paths.hpp"

#include <array>

namespace tovrin_net::sync {

namespace {

bool is_allowed_byte(unsigned char b) {
    return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '+' ||
           b == '-' || b == '.' || b == '/' || b == '_';
}

// Folds only `a`, so `b` must already be lower case, as the device names are: "CON" matches "con",
// but not the other way round.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        char c = a[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != b[i]) {
            return false;
        }
    }
    return true;
}

// The game's files must stay usable on Windows, where these names open devices whatever their extension.
constexpr std::array<std::string_view, 22> kDeviceNames{
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
    "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};

} // namespace

std::expected<std::string, PathError> validate_rel_path(std::string_view path) {
    if (path.empty() || path.size() > kMaxPathLen) {
        return std::unexpected(PathError::Length{path.size()});
    }
    for (const char c : path) {
        const auto b = static_cast<unsigned char>(c);
        if (!is_allowed_byte(b)) {
            return std::unexpected(PathError::ForbiddenByte{std::string(path), b});
        }
    }
    std::string_view rest = path;
    while (true) {
        const auto slash = rest.find('/');
        // Without a further slash this takes the whole remainder, so the last segment is tested
        // before the loop ends. "a//b" and "a/" both fail here on an empty segment.
        const std::string_view segment = rest.substr(0, slash);
        if (segment.empty() || segment == "." || segment == "..") {
            return std::unexpected(PathError::Segment{std::string(path)});
        }
        if (slash == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(slash + 1);
    }
    // The cache stores files flat ("/" becomes "_"), so only the leading stem ever becomes a file name's
    // stem.
    const std::string_view stem = path.substr(0, path.find_first_of("./"));
    // The longest device name has four characters, so skipping longer stems only saves
    // comparisons.
    if (stem.size() < 16) {
        for (const std::string_view device : kDeviceNames) {
            if (equals_ignoring_ascii_case(stem, device)) {
                return std::unexpected(PathError::Device{std::string(path)});
            }
        }
    }
    return std::string(path);
}

// The suffix adds six bytes, so a 214-byte directory still fits the limit of 220 and a 215-byte
// one fails. An empty directory gives "/__toc", refused for its empty first segment.
std::expected<std::string, PathError> toc_path(std::string_view dir) {
    std::string path(dir);
    path.append("/").append(kTocName);
    return validate_rel_path(path);
}

char entry_kind_letter(EntryKind kind) {
    return kind == EntryKind::Dir ? 'd' : 'f';
}

std::optional<EntryKind> entry_kind_from_letter(std::string_view letter) {
    if (letter == "d") {
        return EntryKind::Dir;
    }
    if (letter == "f") {
        return EntryKind::File;
    }
    return std::nullopt;
}

} // namespace tovrin_net::sync
