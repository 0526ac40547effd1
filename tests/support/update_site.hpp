// The launcher's update server for tests, on a local HTTPS server: a key pair made for the test, a stand-in
// installer (a script that writes its own path and arguments, one per line, to a marker file), and the
// endpoint's answer publishing a release of it.
//
//   tovrin_test::HttpsServer server;
//   tovrin_test::UpdateSite site(server, temp / "installer-ran");
//   site.publish_signed("0.1.7", "version:0.1.7");   // config.update_endpoint = UpdateSite::kEndpoint, ...
#pragma once

#include "tests/support/https_server.hpp"
#include "tests/support/minisign_signer.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace tovrin_test {

class UpdateSite {
  public:
    static constexpr std::string_view kEndpoint = "https://launcher.drakensang.com/api/launcher/latest";
    static constexpr std::string_view kInstallerPath = "/downloads/tovrin-0.1.7-setup.sh";
    static constexpr std::string_view kInstallerUrl =
        "https://launcher.drakensang.com/downloads/tovrin-0.1.7-setup.sh";
    static constexpr std::string_view kInstallerName = "tovrin-0.1.7-setup.sh";

    UpdateSite(HttpsServer& server, std::filesystem::path marker);

    // The stand-in installer's bytes.
    [[nodiscard]] std::string installer() const;
    [[nodiscard]] const std::filesystem::path& marker() const { return marker_; }

    // Publishes a release whose installer is `served`, with `signature` as its signature file.
    void publish(const std::string& version, std::string served, const std::string& signature);
    // Publishes the stand-in installer signed by the site's key with the trusted comment.
    void publish_signed(const std::string& version, const std::string& trusted_comment);

    MinisignKeys keys = MinisignKeys::generate();

  private:
    HttpsServer& server_;
    std::filesystem::path marker_;
};

} // namespace tovrin_test
