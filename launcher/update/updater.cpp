/*
 * Carries out the launcher's self-update: build_updater gathers the endpoint, key and current
 * version, check_for_update looks for a newer release, and install_update downloads, verifies,
 * saves and starts its installer. Both downloads go through fetch, which builds a client for each
 * call and returns failures as text. The coroutines take Updater and Release by value but Services
 * by reference, so Services must outlive the tasks. install_update does not compare versions, so
 * its release should come from check_for_update.
 */
#include "launcher/update/updater.hpp"

#include "core/fs/replace.hpp"
#include "core/log/log.hpp"
#include "net/http/http.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tovrin_launcher::update {

namespace rt = tovrin_core::runtime;
namespace http = tovrin_net::http;
namespace tlog = tovrin_core::log;
using tovrin_net::NetError;
using tovrin_net::services::Services;

namespace {

// Keeps a 2xx answer's body whole, up to the cap.
class Wanted final : public http::CollectSink {
  public:
    explicit Wanted(std::uint64_t cap) : CollectSink(cap, std::min<std::uint64_t>(cap, http::kReserveCap)) {}

  private:
    bool wants(const http::ResponseHead& head) const override {
        return head.status >= 200 && head.status <= 299;
    }
};

// The status is kept beside the body because check_for_update must tell a 204 from an answer it
// has to parse.
struct Fetched {
    std::uint16_t status = 0;
    std::string body;
};

std::expected<http::ClientHandle, std::string> updater_client(rt::Executor ex, const Services& services) {
    auto client = http::ClientBuilder()
                      .user_agent(fmt::format("tovrin/{}", kLauncherVersion))
                      .connect_timeout(std::chrono::seconds(10))
                      .read_timeout(std::chrono::seconds(30))
                      .max_redirects(10)
                      .build(std::move(ex), services);
    if (!client) {
        return std::unexpected(
            NetError{NetError::Request{"update client", std::move(client.error())}}.display());
    }
    return std::move(*client);
}

// One GET; any 2xx is an answer, every other status or a failed transfer an error text.
rt::Task<std::expected<Fetched, std::string>> fetch(rt::Executor ex, std::string url, std::string accept,
                                                    std::uint64_t cap, const Services& services) {
    // The client and the sink live in the coroutine frame, so both last until the transfer awaited
    // below has ended.
    auto client = updater_client(std::move(ex), services);
    if (!client) {
        co_return std::unexpected(std::move(client.error()));
    }
    auto request = (*client)->get(url);
    request.header("Accept", accept);
    Wanted sink(cap);
    auto transfer = co_await (*client)->perform(std::move(request), sink);
    const std::string shown = http::page_address(url);
    if (!transfer) {
        co_return std::unexpected(NetError{NetError::Request{shown, std::move(transfer.error())}}.display());
    }
    // The status is tested before the cap, so an answer such as 404 is reported by its status.
    // This error names the address in the answer's head, while the others name the requested one.
    if (sink.status() < 200 || sink.status() > 299) {
        co_return std::unexpected(
            NetError{NetError::Status{http::page_address(transfer->head.url), sink.status()}}.display());
    }
    if (sink.over_cap()) {
        co_return std::unexpected(fmt::format("{} sent more than {} bytes", shown, cap));
    }
    co_return Fetched{sink.status(), std::move(sink.body())};
}

} // namespace

std::expected<Updater, std::string> build_updater(const Services& services,
                                                  std::filesystem::path download_dir) {
    const auto& network = *services.network;
    if (network.update_endpoint.empty()) {
        return std::unexpected("no update endpoint is configured");
    }
    if (network.update_public_key.empty()) {
        return std::unexpected("no update public key is configured");
    }
    // The key is decoded here, so an unreadable one fails before any request is sent.
    auto key = read_encoded_public_key(network.update_public_key);
    if (!key) {
        return std::unexpected(std::move(key.error()));
    }
    // kLauncherVersion must stay in a form parse_version accepts, because the result is
    // dereferenced unchecked.
    auto current = parse_version(kLauncherVersion);
    return Updater{network.update_endpoint, *key, std::move(*current), std::move(download_dir)};
}

rt::Task<std::expected<std::optional<Release>, std::string>>
check_for_update(Updater updater, rt::Executor ex, const Services& services) {
    auto answer = co_await fetch(std::move(ex), updater.endpoint, "application/json", 1048576, services);
    if (!answer) {
        co_return std::unexpected(std::move(answer.error()));
    }
    // A 204 carries no body, so it must be caught before read_release, which would report the
    // empty text as bad JSON.
    if (answer->status == 204) {
        co_return std::nullopt;
    }
    auto release = read_release(answer->body, kPlatform);
    if (!release) {
        co_return std::unexpected(std::move(release.error()));
    }
    // read_release has already parsed this same text, so the result holds a value. An equal
    // version is not newer: 0.1.6 offered to 0.1.6 gives nothing, and so does an older one.
    if (!is_newer(*parse_version(release->version), updater.current)) {
        co_return std::nullopt;
    }
    co_return std::move(*release);
}

std::expected<void, std::string> verify_installer(const PublicKey& key, const Release& release,
                                                  std::string_view installer) {
    auto signature = read_signature(release.signature);
    if (!signature) {
        return std::unexpected(std::move(signature.error()));
    }
    if (auto verified = verify(key, *signature, installer); !verified) {
        return verified;
    }
    // Only a verified trusted comment is worth reading.
    const auto version = signed_version(signature->trusted_comment);
    if (!version) {
        return std::unexpected(std::string(kUnsignedVersion));
    }
    // The texts must match exactly, the release's after read_release dropped a leading "v". An
    // installer properly signed for 0.1.6 but offered as 0.1.7 is refused here, although its
    // signature fits.
    if (*version != release.version) {
        return std::unexpected(
            fmt::format("the update signature was made for version {}, not {}", *version, release.version));
    }
    return {};
}

std::string installer_file_name(std::string_view url) {
    // Query and fragment go first because they may hold slashes: "/files/setup.exe?x=a/b" gives
    // "setup.exe". With no slash at all, rfind gives npos and adding 1 wraps to 0, which keeps the
    // whole path.
    auto path = url.substr(0, url.find_first_of("?#"));
    const auto name = path.substr(path.rfind('/') + 1);
    // The name is joined to the download directory, so path separators, colons and a leading dot
    // must not get through. An address ending in a slash leaves an empty name, and
    // "my%20setup.exe" fails on the percent sign; both get the fixed name.
    const bool plain =
        !name.empty() && name != "." && name != ".." && name.front() != '.' &&
        name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") ==
            std::string_view::npos;
    return plain ? std::string(name) : std::string("tovrin-launcher-installer");
}

rt::Task<std::expected<void, std::string>> install_update(Updater updater, Release release, rt::Executor ex,
                                                          const Services& services) {
    auto installer =
        co_await fetch(std::move(ex), release.url, "application/octet-stream", kInstallerCap, services);
    if (!installer) {
        co_return std::unexpected(std::move(installer.error()));
    }
    // The check runs on the body in memory, before anything is written, so a refused installer
    // leaves no file behind.
    if (auto verified = verify_installer(updater.key, release, installer->body); !verified) {
        co_return verified;
    }
    auto& fs = *services.fs;
    if (auto made = fs.create_dirs(updater.download_dir); !made) {
        co_return std::unexpected(
            tovrin_core::error::FileError{updater.download_dir, std::move(made.error())}.display());
    }
    const auto program = updater.download_dir / installer_file_name(release.url);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(installer->body.data());
    if (auto saved =
            tovrin_core::fs::write_atomic(fs, program, {bytes, installer->body.size()}, {.flush = true});
        !saved) {
        co_return std::unexpected(saved.error().display());
    }
    std::error_code ec;
    // On Linux a file without execute permission cannot be started, so this must come before the
    // spawn; the mode becomes 0755. The error_code form reports a failure without throwing.
    std::filesystem::permissions(program,
                                 std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                     std::filesystem::perms::group_exec |
                                     std::filesystem::perms::others_read |
                                     std::filesystem::perms::others_exec,
                                 ec);
    if (ec) {
        co_return std::unexpected(
            tovrin_core::error::FileError{program, tovrin_core::error::IoError::from_code(ec)}.display());
    }
    // Success means only that the installer was started: its exit is not awaited, and its outcome
    // is not seen here.
    auto started = services.processes->spawn(
        {.program = program, .args = {std::string(kPassiveArgument)}, .working_dir = updater.download_dir});
    if (!started) {
        co_return std::unexpected(fmt::format("the installer did not start: {}", started.error().display()));
    }
    tlog::info(kLogTarget, "update installer started", tlog::field("path", program.string()),
               tlog::field("version", release.version));
    co_return std::expected<void, std::string>{};
}

} // namespace tovrin_launcher::update
