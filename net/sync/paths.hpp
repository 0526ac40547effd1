// Content paths and table-of-contents entries. A content path names a file in the game's namespace, relative,
// with "/" as separator; `validate_rel_path` decides which ones the launcher accepts (so that no path can
// leave the content folders or name a Windows device), and `toc_path` forms the content path of a
// directory's own table of contents.
#pragma once

#include "net/net_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tovrin_net::sync {

// The file name of every table of contents; the root table's content path is this name alone.
inline constexpr std::string_view kTocName = "__toc";
inline constexpr std::string_view kRootTocPath = kTocName;

// The path as an owned text when it passes the content path rule (1 to 220 bytes; only ASCII letters,
// digits and "+-./_"; no empty, "." or ".." segment; no Windows device name as its leading stem), else the
// first rule it breaks.
[[nodiscard]] std::expected<std::string, PathError> validate_rel_path(std::string_view path);

// dir + "/__toc", validated as a whole (the 220-byte limit counts the appended part).
[[nodiscard]] std::expected<std::string, PathError> toc_path(std::string_view dir);

enum class EntryKind : std::uint8_t { Dir = 0, File = 1 };

// The letter of the kind in a table of contents: 'd' or 'f'.
[[nodiscard]] char entry_kind_letter(EntryKind kind);
// The kind for a letter field of a table of contents ("d" or "f" exactly), or nothing.
[[nodiscard]] std::optional<EntryKind> entry_kind_from_letter(std::string_view letter);

// One line of a table of contents. For a directory, `md5` is the digest of the directory's own table.
struct TocEntry {
    std::string path; // validated content path
    Md5Digest md5;
    EntryKind kind = EntryKind::File;

    friend bool operator==(const TocEntry&, const TocEntry&) = default;
};

} // namespace tovrin_net::sync
