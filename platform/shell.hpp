// The desktop shell: hands a link or a folder to the user's own programs. An existing folder (links
// followed) is shown in the file manager; anything else opens with the program the desktop has for it.
// Nothing here builds a command line: the desktop's own services start the programs.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tovrin_platform {

class Shell {
  public:
    virtual ~Shell() = default;
    // Opens the target: a folder's path, a file's path or a link. The error is the system's own text.
    [[nodiscard]] virtual std::expected<void, std::string> open(std::string_view target) = 0;
};

// The running desktop's shell.
[[nodiscard]] Shell& system_shell();

} // namespace tovrin_platform
