// The log filter that `TOVRIN_LOG` configures: a comma-separated list of directives, each a bare level
// ("debug", applies to every target) or a module path and a level joined by "=" ("tovrin_net=info",
// applies to that module and the modules below it). The most specific matching directive decides; an event
// that no directive matches is dropped. Levels, most verbose first: trace, debug, info, warn, error; "off"
// lets nothing through.
#pragma once

#include "core/log/log.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_core::log {

inline constexpr std::string_view kDefaultFilter = "info,tovrin_net=info";

class Filter {
  public:
    struct Directive {
        std::string target;         // empty for a bare level
        std::optional<Level> least; // none for "off"
    };

    // The directives of `text`, or nothing when any non-empty piece is not a valid directive. Empty text
    // gives a filter without directives, which lets nothing through.
    [[nodiscard]] static std::optional<Filter> parse(std::string_view text);

    // The filter for the value of `TOVRIN_LOG`: none (unset), an invalid value, or text that is not valid
    // UTF-8 give the default.
    [[nodiscard]] static Filter from_env(const char* value);

    [[nodiscard]] bool enabled(Level level, std::string_view target) const;

    // The most verbose level any directive lets through; none when nothing passes.
    [[nodiscard]] std::optional<Level> most_verbose() const;

    [[nodiscard]] const std::vector<Directive>& directives() const { return directives_; }

  private:
    std::vector<Directive> directives_;
};

} // namespace tovrin_core::log
