// "__ZN" containers: any input unpacks to exactly its declared size or fails cleanly, and unpacking it piece
// by piece gives the same bytes or the same error, in output pieces of the promised sizes.
#include "net/store/formats.hpp"

#include <algorithm>
#include <cstdlib>

namespace fmts = tovrin_net::store;

namespace {

// The input fed in pieces of 1 to 64 bytes, their sizes read from the input's own bytes in turn, so that the
// fuzzer varies the cuts along with the content.
std::expected<fmts::Bytes, tovrin_net::ContainerError> unpack_in_pieces(fmts::ByteView input) {
    fmts::Bytes out;
    fmts::ContainerUnpacker unpacker([&](fmts::ByteView piece) {
        if (piece.empty() || piece.size() > fmts::kUnpackPiece) {
            std::abort();
        }
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
    });
    for (std::size_t at = 0, i = 0; at < input.size(); ++i) {
        const std::size_t n = std::min<std::size_t>(1 + input[i % input.size()] % 64, input.size() - at);
        if (auto fed = unpacker.feed(input.subspan(at, n)); !fed) {
            return std::unexpected(fed.error());
        }
        at += n;
    }
    if (auto done = unpacker.finish(); !done) {
        return std::unexpected(done.error());
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fmts::ByteView input(data, size);
    auto out = fmts::unpack_container(input);
    if (unpack_in_pieces(input) != out) {
        std::abort();
    }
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
