/*
 * Parses the comma-separated filter text into directives and answers from them whether an event
 * passes. `parse` rejects the whole text on one bad piece, and `from_env` then falls back to the
 * default. `enabled` scans the directives in their written order, which matters only between
 * matches of equal length.
 */
#include "core/log/filter.hpp"

#include "core/text/text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace tovrin_core::log {

namespace {

// A level word in any letter case: the level, none for "off"; nothing when the word is no level.
std::optional<std::optional<Level>> parse_level(std::string_view word) {
    static constexpr std::array<std::pair<std::string_view, std::optional<Level>>, 6> kLevels{{
        {"trace", Level::Trace},
        {"debug", Level::Debug},
        {"info", Level::Info},
        {"warn", Level::Warn},
        {"error", Level::Error},
        {"off", std::nullopt},
    }};
    for (const auto& [name, level] : kLevels) {
        // Sizes are compared first because `std::equal` reads as many characters of `name` as
        // `word` has.
        if (word.size() == name.size() &&
            std::equal(word.begin(), word.end(), name.begin(), [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b;
            })) {
            // The outer optional is set even for "off", whose inner one is empty; that tells "off"
            // apart from an unknown word.
            return level;
        }
    }
    return std::nullopt;
}

bool is_identifier(std::string_view part) {
    if (part.empty() || (part[0] >= '0' && part[0] <= '9')) {
        return false;
    }
    return std::all_of(part.begin(), part.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// A module path: identifiers joined by "::".
bool is_module_path(std::string_view path) {
    while (true) {
        const auto sep = path.find("::");
        // Without a separator the whole rest is checked. "a::" fails on the empty part after it,
        // and "a:b" because a single colon is no identifier character.
        if (!is_identifier(path.substr(0, sep))) {
            return false;
        }
        if (sep == std::string_view::npos) {
            return true;
        }
        path.remove_prefix(sep + 2);
    }
}

// The target lies in the module `path`: it is the module or one below it.
bool within(std::string_view target, std::string_view path) {
    // The boundary check keeps "tovrin_net" from matching "tovrin_network" while still matching
    // "tovrin_net::http".
    return target.starts_with(path) &&
           (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
}

} // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter filter;
    while (!text.empty()) {
        const auto comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        piece = text::trim_ascii(piece);
        if (piece.empty()) {
            continue;
        }
        // Splits at the first "="; a second one lands in the level word and makes it invalid.
        // "=info" fails too, since an empty path is no identifier, so an empty target always means
        // a bare level.
        const auto eq = piece.find('=');
        Directive directive;
        if (eq == std::string_view::npos) {
            auto level = parse_level(piece);
            if (!level) {
                return std::nullopt;
            }
            directive.least = *level;
        } else {
            const auto target = text::trim_ascii(piece.substr(0, eq));
            auto level = parse_level(text::trim_ascii(piece.substr(eq + 1)));
            if (!level || !is_module_path(target)) {
                return std::nullopt;
            }
            directive.target = std::string(target);
            directive.least = *level;
        }
        filter.directives_.push_back(std::move(directive));
    }
    return filter;
}

Filter Filter::from_env(const char* value) {
    if (value != nullptr && text::is_valid_utf8(value)) {
        if (auto parsed = parse(value)) {
            return *std::move(parsed);
        }
    }
    // Dereferenced unchecked, so `kDefaultFilter` must stay parseable.
    return *parse(kDefaultFilter);
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    for (const auto& d : directives_) {
        // A later directive of the same specificity replaces an earlier one.
        if (within(target, d.target) || d.target.empty()) {
            // Matching paths are prefixes of the same target, so the longer one is more specific:
            // for "tovrin_net::http", "tovrin_net" (10) beats a bare level (0).
            if (best == nullptr || d.target.size() >= best->target.size()) {
                best = &d;
            }
        }
    }
    // Only the winner counts: with "info,tovrin_net=off" an error from `tovrin_net` is dropped
    // although "info" alone would pass it.
    return best != nullptr && best->least && level >= *best->least;
}

std::optional<Level> Filter::most_verbose() const {
    std::optional<Level> most;
    for (const auto& d : directives_) {
        // `Level` is declared from most to least verbose, so the smallest value wins; "off" has
        // none and is skipped.
        if (d.least && (!most || *d.least < *most)) {
            most = d.least;
        }
    }
    return most;
}

} // namespace tovrin_core::log
