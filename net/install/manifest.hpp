// The game manifest (module tovrin_net::install): "gamemanifest.xml" read into a checked `ClientManifest`
// (client archives with sizes and digests, and the content totals), the archives' paths on the mirrors and
// their local names.
#pragma once

#include "net/net_error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::install {

template <class T = void> using Result = std::expected<T, NetError>;

inline constexpr std::string_view kArchiveSuffix = ".nz2";

// The manifest as the XML reader maps it, before the checks.
struct RawFile {
    std::string name;
    std::uint64_t size = 0;
    std::string md5;

    friend bool operator==(const RawFile&, const RawFile&) = default;
};

struct RawDeploy {
    std::uint64_t deploy_size = 0;
    std::uint64_t required_size = 0;

    friend bool operator==(const RawDeploy&, const RawDeploy&) = default;
};

struct RawManifest {
    std::vector<RawFile> files;
    std::optional<RawDeploy> deploy;

    friend bool operator==(const RawManifest&, const RawManifest&) = default;
};

struct ClientFile {
    std::string name; // a safe archive name, e.g. "app64.n3app.nz2"
    std::uint64_t size = 0;
    Md5Digest md5; // of the packed archive

    friend bool operator==(const ClientFile&, const ClientFile&) = default;
};

struct ClientManifest {
    std::vector<ClientFile> files; // document order, never empty
    std::uint64_t deploy_size = 0;
    std::uint64_t required_size = 0;

    friend bool operator==(const ClientManifest&, const ClientManifest&) = default;
};

// The root element's "DeployInfo" (at most one) and "File" children (one run); other elements, attributes
// and text are ignored. Failures are the reader's message: "missing field `@name`", "duplicate field
// `File`", a syntax error, a number that is not a decimal u64.
[[nodiscard]] std::expected<RawManifest, ManifestError> read_raw_manifest(std::string_view text);

// The raw manifest checked: safe archive names, MD5 digests, an "app64.n3app.nz2" among the files.
[[nodiscard]] Result<ClientManifest> read_manifest(std::string_view text);

// At least 5 bytes, ends in ".nz2", only ASCII letters, digits, "-", "." and "_", not starting with ".", and
// neither the name nor its local name a Windows device name by the content paths' rule ("nul.64.dll.nz2",
// "COM1.nz2" in any case).
[[nodiscard]] bool is_safe_archive_name(std::string_view name);

// "applet/" + the name without ".nz2" + "." + md5 in lower-case hex + ".nz2".
[[nodiscard]] std::string applet_path(const ClientFile& file);

// The unpacked file's name: the name without ".nz2", with "app.n3app" -> "dro_client.exe" and
// "app64.n3app" -> "dro_client64.exe".
[[nodiscard]] std::string client_local_name(std::string_view archive_name);

// Whether the archive is installed: its local name ends in "64.exe" or "64.dll".
[[nodiscard]] bool is_installed(std::string_view archive_name);

// The mirror probe's speed-test path: `applet_path` of the largest file (the later one among equal sizes),
// none when there is no file.
[[nodiscard]] std::optional<std::string> speed_test_path(const std::vector<ClientFile>& files);

} // namespace tovrin_net::install
