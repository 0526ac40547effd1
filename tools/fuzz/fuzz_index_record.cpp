// Index records: any input either parses or fails cleanly, and whatever parses survives a round trip.
#include "net/store/formats.hpp"

#include <cstdlib>

namespace fmts = tovrin_net::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fmts::ByteView input(data, size);
    auto record = fmts::parse_index_record(input);
    if (!record) {
        (void)record.error().display();
        return 0;
    }
    const auto encoded = fmts::encode_index_record(*record);
    if (encoded.size() != 46 + record->path.size() || fmts::parse_index_record(encoded) != record) {
        std::abort();
    }
    std::size_t pos = 6;
    if (!fmts::read_u16_string(input, pos)) {
        std::abort();
    }
    return 0;
}
