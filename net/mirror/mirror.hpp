// The content mirrors (module tovrin_net::mirror): which hosts may serve the game's content, which of them
// resolve to a public address, hold the current root table of contents and how fast they deliver; the
// ranked list of at most four `MirrorStat` records that every later content download goes through, with
// running speed statistics; `fastest_mirror` and `fetch_from_mirrors`, which fetches one file from the
// fastest mirror that has it.
//
// Name resolution, the private-address check, the clock and the fixed mirror hosts come from the `Services`
// record: tests map hosts to loopback addresses and run the real probes against local servers.
#pragma once

#include "core/dev_network/dev_network.hpp"
#include "core/runtime/runtime.hpp"
#include "net/http/http.hpp"
#include "net/net_error.hpp"
#include "net/services/services.hpp"

#include <asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrin_net::mirror {

using services::Services;
using tovrin_core::runtime::Task;
template <class T = void> using Result = std::expected<T, NetError>;

inline constexpr std::string_view kLogTarget = "tovrin_net::mirror";

inline constexpr std::uint16_t kResolvePort = 443;
inline constexpr std::chrono::seconds kResolveLimit{8};
inline constexpr std::chrono::seconds kTocLimit{8};
inline constexpr std::chrono::seconds kProbePhaseLimit{8};
// Once one probe has succeeded, the probe phase ends at most this long after it.
inline constexpr std::chrono::milliseconds kAfterFirstProbe{2500};
inline constexpr std::uint64_t kSpeedTestBytes = 1048576;
inline constexpr std::chrono::milliseconds kSpeedTestWindow{900};
inline constexpr std::string_view kSpeedTestRange = "bytes=0-1048575";
inline constexpr std::size_t kKeptMirrors = 4;
inline constexpr std::uint32_t kAttemptsPerMirror = 3;
// The text of the error when no mirror is left to try.
inline constexpr std::string_view kNoUsableMirror = "no content mirror is usable";

// bytes x 1,000,000 (saturating) / max(micros, 1): bytes per second.
[[nodiscard]] std::uint64_t speed_of(std::uint64_t bytes, std::uint64_t micros);

// One mirror and its statistics. Shared by the ranking's holders; counters only grow, `failed` only turns on
// (set by the sync's mirror workers when the mirror lacks a file).
struct MirrorStat {
    std::shared_ptr<http::CdnEndpoint> endpoint;
    std::atomic<std::uint64_t> bytes{0};
    std::atomic<std::uint64_t> micros{0};
    std::atomic<bool> failed{false};

    explicit MirrorStat(std::shared_ptr<http::CdnEndpoint> e) : endpoint(std::move(e)) {}

    // The speed from the counters as they are now.
    [[nodiscard]] std::uint64_t speed_key() const {
        return speed_of(bytes.load(std::memory_order_relaxed), micros.load(std::memory_order_relaxed));
    }
    // The host of the base URL: the mirror's name wherever it is shown or logged.
    [[nodiscard]] const std::string& host() const { return endpoint->base.host(); }
    // Adds a transfer of `n` bytes that took `us` microseconds (counted as at least 1).
    void credit(std::uint64_t n, std::uint64_t us);
};

using MirrorRef = std::shared_ptr<MirrorStat>;
using Mirrors = std::vector<MirrorRef>;

// Sorts by speed key, largest first, keeping the order of equal keys. Each key is read once, so mirrors
// that gain bytes meanwhile cannot upset the sort.
void sort_by_speed(Mirrors& mirrors);

// The fastest mirror not marked failed (the later one among equal keys), or null.
[[nodiscard]] MirrorRef fastest_mirror(const Mirrors& mirrors);

// The front end's figure for a speed key: KiB/s, 4294967295 when that does not fit in 32 bits.
[[nodiscard]] std::uint32_t kib_per_sec(std::uint64_t speed_key);

// NetError::Local "no content mirror is usable".
[[nodiscard]] NetError no_usable_mirror();

// ----------------------------------------------------------------------------------------- candidates

// The fixed table: the portal hosts of stablebuild, bigfeature and dailybuild, that of production, the
// game's world hosts (the network settings' mirror hosts, possibly none), the portal host of splitdings.
[[nodiscard]] std::vector<std::string>
fixed_mirror_hosts(const tovrin_core::dev_network::NetworkConfig& network);

// `cdn_host` first when given, then the fixed hosts; a host equal to an earlier one is dropped.
[[nodiscard]] std::vector<std::string> candidate_hosts(const std::optional<std::string>& cdn_host,
                                                       const std::vector<std::string>& fixed);

// ------------------------------------------------------------------------------------------ ranking

// The candidates, resolved one after another, that resolve within 8 s to a first address that is public
// and not the first address of an earlier accepted host; in list order.
[[nodiscard]] Task<std::vector<std::string>> resolve_candidates(std::vector<std::string> candidates,
                                                                const Services& services);

// Reads at most the first 1 MiB (or 0.9 s) of `path` with a ranged GET; the speed in bytes per second.
[[nodiscard]] Task<Result<std::uint64_t>> measure_speed(std::shared_ptr<const http::CdnEndpoint> endpoint,
                                                        std::string path, const Services& services);

// Builds the host's endpoint, fetches the root table of contents (one attempt, 8 s; running out is status
// 408 with the host as URL) and seeds the statistics with the speed test on `speed_path`, or with the
// table's own transfer when there is none or it fails.
[[nodiscard]] Task<Result<MirrorRef>> probe_mirror(std::string host, Md5Digest root_key,
                                                   std::optional<std::string> speed_path,
                                                   std::size_t parallel, const Services& services);

// The candidates (`cdn_host`, then the fixed table) resolved and probed all at once within 8 s (2.5 s after
// the first success), the fastest four of them, largest speed key first. Fails with the last probe error, or
// `no_usable_mirror()` when no probe failed.
[[nodiscard]] Task<Result<Mirrors>> rank_mirrors(std::optional<std::string> cdn_host, Md5Digest root_key,
                                                 std::optional<std::string> probe_path, std::size_t parallel,
                                                 const Services& services);

// Fetches `path` with the digest `md5`, trying the mirrors not marked failed from the fastest down (order
// fixed at the call), three attempts each; credits the mirror that delivered. The last mirror's error, or
// `no_usable_mirror()` when there is none to try.
[[nodiscard]] Task<Result<std::string>> fetch_from_mirrors(Mirrors mirrors, std::string path,
                                                           http::ByteCounter progress, Md5Digest md5,
                                                           const Services& services);

} // namespace tovrin_net::mirror
