// Tables of contents: any text parses or fails cleanly; what parses, written back one "path|kind|md5" line
// per entry, parses to the same entries; the stored-table reader gives the line parser's answer for the
// same text packed as a container, and refuses any other bytes cleanly.
#include "core/text/text.hpp"
#include "net/store/formats.hpp"
#include "net/sync/toc.hpp"

#include <cstdlib>
#include <string>
#include <string_view>

namespace tsync = tovrin_net::sync;
namespace store = tovrin_net::store;

namespace {

constexpr std::string_view kName = "data/__toc";

std::string write_toc(const std::vector<tsync::TocEntry>& entries) {
    std::string text;
    for (const auto& entry : entries) {
        text += entry.path;
        text += '|';
        text += tsync::entry_kind_letter(entry.kind);
        text += '|';
        text += tovrin_net::md5_display(entry.md5);
        text += '\n';
    }
    return text;
}

tovrin_net::NetError refused(tovrin_net::TocError error) {
    return tovrin_net::NetError::Toc{std::string(kName), std::move(error)};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto entries = tsync::parse_toc(text);
    if (entries) {
        for (const auto& entry : *entries) {
            if (tsync::validate_rel_path(entry.path) != entry.path) {
                std::abort();
            }
        }
        if (tsync::parse_toc(write_toc(*entries)) != entries) {
            std::abort();
        }
    } else if (entries.error().display().empty()) {
        std::abort();
    }

    // The reader's answer for the same text stored: the entries, or the parser's error under the table's
    // name.
    const auto packed = store::pack_container(store::ByteView(data, size), 1);
    const auto stored = tsync::read_toc_file(
        std::string_view(reinterpret_cast<const char*>(packed.data()), packed.size()), kName);
    tovrin_net::sync::Result<std::vector<tsync::TocEntry>> expected;
    if (!tovrin_core::text::is_valid_utf8(text)) {
        expected = std::unexpected(refused(tovrin_net::TocError::NotUtf8{}));
    } else if (entries) {
        expected = *entries;
    } else {
        expected = std::unexpected(refused(entries.error()));
    }
    if (stored != expected) {
        std::abort();
    }

    if (const auto raw = tsync::read_toc_file(text, kName); !raw) {
        (void)raw.error().display();
    }
    return 0;
}
