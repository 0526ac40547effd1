// toml++ 3.3.0 reaches undefined behaviour when it asks whether certain non-ASCII characters are white
// space (its lookup for them has holes), which it does for every character outside strings and comments
// and for the characters after a backslash in a multi-line basic string; and it takes the first character
// of a table header's key for a key character without looking. TOML allows no non-ASCII character in
// those places and no other character there, so such text is refused before it reaches the parser.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovrin_launcher::settings {

// The parser's kind of message for text that holds a character where the parser would misbehave, or
// nothing when the text is safe to parse. The text is UTF-8.
[[nodiscard]] std::optional<std::string> refuse_unsafe_toml(std::string_view text);

} // namespace tovrin_launcher::settings
