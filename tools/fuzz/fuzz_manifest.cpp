// The game manifest: any text reads or fails cleanly; what the XML reader maps, written back as XML, reads
// to the same record; a checked manifest holds only what the checks promise, and its archives have mirror
// paths and local names of the expected form.
#include "net/install/install.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

namespace install = tovrin_net::install;

namespace {

std::string write_manifest(const install::RawManifest& manifest) {
    pugi::xml_document doc;
    pugi::xml_node root = doc.append_child("GameManifest");
    if (manifest.deploy) {
        pugi::xml_node deploy = root.append_child("DeployInfo");
        deploy.append_attribute("deploySize") = std::to_string(manifest.deploy->deploy_size).c_str();
        deploy.append_attribute("requiredSize") = std::to_string(manifest.deploy->required_size).c_str();
    }
    for (const auto& file : manifest.files) {
        pugi::xml_node node = root.append_child("File");
        node.append_attribute("name") = file.name.c_str();
        node.append_attribute("size") = std::to_string(file.size).c_str();
        node.append_attribute("md5") = file.md5.c_str();
    }
    std::ostringstream text;
    doc.save(text, "", pugi::format_raw);
    return text.str();
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto raw = install::read_raw_manifest(text);
    if (raw) {
        // Attribute values are C strings in the XML tree: a NUL would end them early when written back.
        const bool has_nul = std::any_of(raw->files.begin(), raw->files.end(), [](const install::RawFile& f) {
            return f.name.find('\0') != std::string::npos || f.md5.find('\0') != std::string::npos;
        });
        if (!has_nul && install::read_raw_manifest(write_manifest(*raw)) != raw) {
            std::abort();
        }
    } else if (raw.error().display().empty()) {
        std::abort();
    }

    const auto manifest = install::read_manifest(text);
    if (!manifest) {
        // A manifest the XML reader refuses is refused with the XML reader's error.
        if (!raw && manifest.error() != tovrin_net::NetError{tovrin_net::NetError::Manifest{raw.error()}}) {
            std::abort();
        }
        return 0;
    }
    if (!raw || manifest->files.size() != raw->files.size() || manifest->files.empty()) {
        std::abort();
    }
    bool has_client = false;
    for (std::size_t i = 0; i < manifest->files.size(); ++i) {
        const auto& file = manifest->files[i];
        if (file.name != raw->files[i].name || file.size != raw->files[i].size ||
            !install::is_safe_archive_name(file.name)) {
            std::abort();
        }
        has_client = has_client || file.name == tovrin_net::kClientArchiveName;
        const std::string path = install::applet_path(file);
        const std::string local = install::client_local_name(file.name);
        if (!path.starts_with("applet/") || !ends_with(path, ".nz2") || local.empty() ||
            local.find('/') != std::string::npos) {
            std::abort();
        }
    }
    if (!has_client || !install::speed_test_path(manifest->files)) {
        std::abort();
    }
    const auto deploy = raw->deploy.value_or(install::RawDeploy{});
    if (manifest->deploy_size != deploy.deploy_size || manifest->required_size != deploy.required_size) {
        std::abort();
    }
    return 0;
}
