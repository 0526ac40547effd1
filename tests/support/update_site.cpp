/*
 * Publishes launcher releases on a local HTTPS server by registering two routes: the JSON answer
 * describing the release and the installer bytes. The bytes and the signature reach publish
 * separately, so a test can serve a file that its signature does not match; publish_signed
 * supplies a matching pair.
 */
#include "tests/support/update_site.hpp"

#include "launcher/update/release.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovrin_test {

UpdateSite::UpdateSite(HttpsServer& server, std::filesystem::path marker)
    : server_(server), marker_(std::move(marker)) {}

std::string UpdateSite::installer() const {
    // The marker path stands in single quotes in the script, so it must not contain one itself.
    return fmt::format("#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '{}'\n", marker_.string());
}

void UpdateSite::publish(const std::string& version, std::string served, const std::string& signature) {
    const auto answer = nlohmann::ordered_json{
        {"version", version},
        {"notes", "Faster downloads."},
        {"platforms",
         {{"windows-x86_64", {{"url", "https://elsewhere.example/setup.exe"}, {"signature", "x"}}},
          {std::string(tovrin_launcher::update::kPlatform),
           {{"url", kInstallerUrl}, {"signature", signature}}}}}};
    server_.on("/api/launcher/latest", Reply::text(answer.dump(), "application/json"));
    server_.on(std::string(kInstallerPath), Reply::bytes(std::move(served)));
}

void UpdateSite::publish_signed(const std::string& version, const std::string& trusted_comment) {
    // Both calls to installer() give the same bytes, since they depend only on the marker path, so
    // the signature fits what is served.
    publish(version, installer(), keys.sign(installer(), trusted_comment));
}

} // namespace tovrin_test
