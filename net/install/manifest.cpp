/*
 * Turns manifest XML into checked client file records in two steps, and derives mirror paths and
 * local names from them. The reading step maps elements and attributes to raw values and reports
 * structural errors; the checking step runs it first, then tests names, digests and the presence
 * of the 64-bit client archive. Both stop at the first failure and return it instead of a partial
 * manifest. The name functions work on text alone and share one helper that strips the suffix, so
 * the local name tested for safety is the one that client_local_name gives its callers.
 */
#include "net/install/manifest.hpp"

#include "core/text/text.hpp"
#include "net/sync/paths.hpp"

#include <fmt/format.h>
#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

namespace tovrin_net::install {

namespace {

ManifestError xml_error(std::string text) {
    return ManifestError::Xml{std::move(text)};
}

ManifestError missing(std::string_view key) {
    return xml_error(fmt::format("missing field `{}`", key));
}

ManifestError duplicate(std::string_view key) {
    return xml_error(fmt::format("duplicate field `{}`", key));
}

// Accepts digits only: an empty value, a sign, a space or a decimal point is an error, while
// leading zeros pass ("007" is 7).
std::expected<std::uint64_t, ManifestError> parse_u64(std::string_view key, std::string_view value) {
    std::uint64_t n = 0;
    bool ok = !value.empty();
    for (const char c : value) {
        if (c < '0' || c > '9') {
            ok = false;
            break;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently.
        // With n at 1844674407370955161, a next digit 5 gives the largest 64-bit value and passes;
        // for 6 the limit falls to 1844674407370955160 and the value is refused.
        if (n > (UINT64_MAX - digit) / 10) {
            ok = false;
            break;
        }
        n = n * 10 + digit;
    }
    if (!ok) {
        return std::unexpected(xml_error(
            fmt::format("`{}` is not a decimal unsigned 64-bit integer: {}", key,
                        tovrin_core::text::quoted_form(tovrin_core::text::first_chars(value, 40)))));
    }
    return n;
}

// One attribute of a record: its key as the messages name it, where it goes, and whether it is a number.
struct Slot {
    const char* attribute;
    // Points into the caller's record, which must stay in place while the slots are in use. The
    // alternative held decides whether the value is copied as text or parsed as a number.
    std::variant<std::string*, std::uint64_t*> target;
    // Tells an absent attribute from one that is present but empty; an empty text value counts as
    // seen.
    bool seen = false;
};

// Fills the slots from the element's attributes in document order; other attributes are ignored.
std::expected<void, ManifestError> read_attributes(const pugi::xml_node& element, std::vector<Slot>& slots) {
    // pugixml does not refuse an attribute written twice, so repeats are caught here.
    for (const auto& attribute : element.attributes()) {
        for (auto& slot : slots) {
            if (std::strcmp(attribute.name(), slot.attribute) != 0) {
                continue;
            }
            const std::string key = std::string("@") + slot.attribute;
            if (slot.seen) {
                return std::unexpected(duplicate(key));
            }
            slot.seen = true;
            if (auto* text = std::get_if<std::string*>(&slot.target)) {
                **text = attribute.value();
            } else {
                auto n = parse_u64(key, attribute.value());
                if (!n) {
                    return std::unexpected(std::move(n.error()));
                }
                *std::get<std::uint64_t*>(slot.target) = *n;
            }
        }
    }
    // Slot order decides which absence is reported: a File without size and md5 fails with
    // "@size", as size is listed first.
    for (const auto& slot : slots) {
        if (!slot.seen) {
            return std::unexpected(missing(std::string("@") + slot.attribute));
        }
    }
    return {};
}

} // namespace

std::expected<RawManifest, ManifestError> read_raw_manifest(std::string_view text) {
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!parsed) {
        return std::unexpected(xml_error(fmt::format("{} at byte {}", parsed.description(), parsed.offset)));
    }
    const pugi::xml_node root = doc.document_element();
    if (!root) {
        return std::unexpected(xml_error("no root element"));
    }
    RawManifest manifest;
    // Together these flags allow one unbroken run of File elements. File, File, DeployInfo passes;
    // File, DeployInfo, File fails at the last one with a duplicate error.
    bool in_file_run = false;
    bool file_run_over = false;
    for (const auto& child : root.children()) {
        // Text nodes are passed over before the run flags are touched, so text between two File
        // elements does not end the run.
        if (child.type() != pugi::node_element) {
            continue;
        }
        const std::string_view name = child.name();
        if (name == "File") {
            if (file_run_over) {
                return std::unexpected(duplicate("File"));
            }
            in_file_run = true;
            RawFile file;
            // The slots write straight into the local record, so it is moved into the manifest
            // only after all three attributes have been read.
            std::vector<Slot> slots{{"name", &file.name}, {"size", &file.size}, {"md5", &file.md5}};
            if (auto read = read_attributes(child, slots); !read) {
                return std::unexpected(std::move(read.error()));
            }
            manifest.files.push_back(std::move(file));
            continue;
        }
        // Elements with unknown names also end the run, although they are otherwise ignored.
        if (in_file_run) {
            file_run_over = true;
        }
        if (name == "DeployInfo") {
            if (manifest.deploy) {
                return std::unexpected(duplicate("DeployInfo"));
            }
            RawDeploy deploy;
            std::vector<Slot> slots{{"deploySize", &deploy.deploy_size},
                                    {"requiredSize", &deploy.required_size}};
            if (auto read = read_attributes(child, slots); !read) {
                return std::unexpected(std::move(read.error()));
            }
            manifest.deploy = deploy;
        }
    }
    return manifest;
}

namespace {

// Windows opens a device for a file name whose stem (up to the first ".") is a device name, whatever
// follows; the content paths' rule decides which stems those are.
bool stem_names_device(std::string_view name) {
    // Only the device error counts here; a stem that breaks another path rule gives false. For
    // "nul.64.dll.nz2" the stem tested is "nul", and a name without a dot is tested whole.
    const auto checked = sync::validate_rel_path(name.substr(0, name.find('.')));
    return !checked && checked.error().is<PathError::Device>();
}

} // namespace

bool is_safe_archive_name(std::string_view name) {
    // Five bytes mean at least one character before the four-byte suffix, so a bare ".nz2" is
    // refused.
    if (name.size() < 5 || !name.ends_with(kArchiveSuffix) || name.front() == '.') {
        return false;
    }
    // The allowed set holds no slash, backslash or colon, which keeps the name a single path
    // component.
    for (const char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '.' || c == '_';
        if (!ok) {
            return false;
        }
    }
    // Both the archive and its unpacked file are stored in the client folder under their names.
    return !stem_names_device(name) && !stem_names_device(client_local_name(name));
}

Result<ClientManifest> read_manifest(std::string_view text) {
    auto raw = read_raw_manifest(text);
    if (!raw) {
        return std::unexpected(NetError::Manifest{std::move(raw.error())});
    }
    ClientManifest manifest;
    for (auto& file : raw->files) {
        // The name is checked before it is moved into the result; on failure it moves into the
        // error instead.
        if (!is_safe_archive_name(file.name)) {
            return std::unexpected(NetError::Manifest{ManifestError::UnsafeName{std::move(file.name)}});
        }
        auto md5 = parse_md5_hex(file.md5);
        if (!md5) {
            return std::unexpected(NetError::Manifest{ManifestError::Digest{md5.error().display()}});
        }
        manifest.files.push_back(ClientFile{std::move(file.name), file.size, *md5});
    }
    // This check also guarantees that a returned manifest has at least one file.
    const bool has_client = std::any_of(manifest.files.begin(), manifest.files.end(),
                                        [](const ClientFile& f) { return f.name == kClientArchiveName; });
    if (!has_client) {
        return std::unexpected(NetError::Manifest{ManifestError::NoClientArchive{}});
    }
    // Without a DeployInfo element both totals stay 0.
    if (raw->deploy) {
        manifest.deploy_size = raw->deploy->deploy_size;
        manifest.required_size = raw->deploy->required_size;
    }
    return manifest;
}

namespace {

// The result is a view into the argument and is valid only as long as that text. One suffix is
// removed at most: "a.nz2.nz2" gives "a.nz2".
std::string_view stem_of(std::string_view name) {
    return name.ends_with(kArchiveSuffix) ? name.substr(0, name.size() - kArchiveSuffix.size()) : name;
}

} // namespace

// Places the digest between stem and suffix, so archives with different digests have different
// paths on a mirror.
std::string applet_path(const ClientFile& file) {
    return "applet/" + std::string(stem_of(file.name)) + "." + md5_display(file.md5) +
           std::string(kArchiveSuffix);
}

std::string client_local_name(std::string_view archive_name) {
    const std::string_view stem = stem_of(archive_name);
    if (stem == "app.n3app") {
        return "dro_client.exe";
    }
    if (stem == "app64.n3app") {
        return "dro_client64.exe";
    }
    return std::string(stem);
}

// Decided on the local name, not the archive name: "app64.n3app.nz2" becomes "dro_client64.exe"
// and counts, "app.n3app.nz2" becomes "dro_client.exe" and does not. The comparison is
// case-sensitive.
bool is_installed(std::string_view archive_name) {
    const std::string local = client_local_name(archive_name);
    return local.ends_with("64.exe") || local.ends_with("64.dll");
}

std::optional<std::string> speed_test_path(const std::vector<ClientFile>& files) {
    const ClientFile* largest = nullptr;
    for (const auto& file : files) {
        // With sizes 5, 9, 9 the "or equal" makes the third file win.
        if (largest == nullptr || file.size >= largest->size) {
            largest = &file;
        }
    }
    if (largest == nullptr) {
        return std::nullopt;
    }
    return applet_path(*largest);
}

} // namespace tovrin_net::install
