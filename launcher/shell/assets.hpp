// The page's files, compiled into the program as Brotli streams by the asset-table generator
// (tools/page_assets) from the page's build output, and how a request of the window's web view finds its
// file. Nothing of the page is read from disk at run time; every lookup decodes its stream anew.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrin_launcher::shell {

struct AssetEntry {
    std::string_view path;                 // "/index.html", "/assets/index-Ab12.js"
    std::span<const unsigned char> stored; // one Brotli stream
};

struct AssetTable {
    std::span<const AssetEntry> entries;
    // "'sha256-<Base64>'" of every script file, for the content security policy.
    std::span<const std::string_view> script_hashes;
};

// The page built into this program (generated at build time).
[[nodiscard]] const AssetTable& page_assets();
// The window icon, a PNG (generated at build time from the same generator).
[[nodiscard]] std::span<const unsigned char> window_icon_png();

// The decoded bytes of the entry at exactly `path`; nothing when there is none or its stream is damaged.
[[nodiscard]] std::optional<std::string> lookup(const AssetTable& table, std::string_view path);

struct Served {
    std::string path; // the entry that answered
    std::string bytes;
    std::string_view mime;
    bool html = false; // served with the content security policy
};

// Answers a request for a URL path: drop one trailing "/", percent-decode, an empty path means
// "index.html"; then the first of the path itself, the path with ".html", the path with "/index.html" and
// the shell page "/index.html". Nothing (not found) only when the table holds none of them.
[[nodiscard]] std::optional<Served> serve(const AssetTable& table, std::string_view url_path);

// The content type by file extension.
[[nodiscard]] std::string_view mime_type(std::string_view path);

// The policy sent with every HTML page: only the page's own origin, the table's script hashes, inline
// styles, data images; no objects, no frames, no base change.
[[nodiscard]] std::string content_security_policy(const AssetTable& table);

// The bytes the table stores, all entries together.
[[nodiscard]] std::size_t stored_size(const AssetTable& table);

} // namespace tovrin_launcher::shell
