// ".nz2" archives: any input decodes to exactly its declared size or fails cleanly; the x86 filter's
// two directions undo each other on any bytes.
#include "net/store/formats.hpp"

#include <cstdlib>

namespace fmts = tovrin_net::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto out = fmts::decode_nz2(fmts::ByteView(data, size));
    if (out) {
        const std::uint32_t declared =
            data[9] | (data[10] << 8) | (data[11] << 16) | (std::uint32_t{data[12]} << 24);
        if (out->size() != declared) {
            std::abort();
        }
    } else {
        (void)out.error().display();
    }
    fmts::Bytes round(data, data + size);
    fmts::x86_encode(round);
    fmts::x86_decode(round);
    if (round != fmts::Bytes(data, data + size)) {
        std::abort();
    }
    return 0;
}
