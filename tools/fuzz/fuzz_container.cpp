// "__ZN" containers: any input unpacks to exactly its declared size or fails cleanly.
#include "net/store/formats.hpp"

#include <cstdlib>

namespace fmts = tovrin_net::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto out = fmts::unpack_container(fmts::ByteView(data, size));
    if (!out) {
        (void)out.error().display();
        return 0;
    }
    const std::uint32_t declared =
        data[4] | (data[5] << 8) | (data[6] << 16) | (std::uint32_t{data[7]} << 24);
    if (out->size() != declared) {
        std::abort();
    }
    return 0;
}
