// Bundle files: the header check, the entry walk and the data end over any bytes, and the file reader
// agreeing with them on the same bytes stored in a file.
#include "net/store/formats.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

namespace fmts = tovrin_net::store;

namespace {

// One in-memory file for the whole run, rewritten for each input.
const std::string& scratch_path() {
    static const std::string path = [] {
        const int fd = ::memfd_create("bundle", 0);
        if (fd < 0) {
            std::abort();
        }
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

void store(const std::uint8_t* data, std::size_t size) {
    const int fd = std::stoi(scratch_path().substr(14));
    if (::ftruncate(fd, 0) != 0 || (size > 0 && ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fmts::ByteView input(data, size);
    auto header = fmts::check_bundle_header(input, size);
    store(data, size);
    auto table = fmts::read_bundle_table(scratch_path());
    if (!header) {
        (void)header.error().display();
        if (table) {
            std::abort(); // the file reader must refuse what the header check refuses
        }
        return 0;
    }
    if (!table || table->header != *header || table->file_len != size ||
        table->bytes.size() != std::max<std::uint64_t>(header->table_end(), fmts::kBundleHeaderLen) ||
        !std::equal(table->bytes.begin(), table->bytes.end(), data)) {
        std::abort();
    }
    for (std::uint32_t i = 0; i < header->file_count; ++i) {
        auto entry = fmts::next_bundle_entry(*table, i);
        if (!entry) {
            (void)entry.error().display();
            break;
        }
    }
    auto end = fmts::bundle_data_end(*header, table->bytes);
    if (end && *end < header->data_offset) {
        std::abort();
    }
    return 0;
}
