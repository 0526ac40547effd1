#include "net/store/formats_shared.hpp"

#include <sys/mman.h>

namespace tovrin_net::store::detail {

namespace {

std::array<std::uint8_t, 4> first_four(ByteView b) {
    return {b[0], b[1], b[2], b[3]};
}

} // namespace

std::expected<std::uint32_t, ContainerError> check_head(ByteView bytes,
                                                        const std::array<std::uint8_t, 4>& magic,
                                                        std::size_t header_len, std::size_t size_at) {
    if (bytes.size() < 4) {
        return std::unexpected(ContainerError::Short{bytes.size()});
    }
    if (first_four(bytes) != magic) {
        return std::unexpected(ContainerError::Magic{first_four(bytes), magic});
    }
    if (bytes.size() < header_len) {
        return std::unexpected(ContainerError::Short{bytes.size()});
    }
    const std::uint32_t declared = load_u32(bytes, size_at);
    if (declared > kSizeCap) {
        return std::unexpected(ContainerError::TooLarge{declared});
    }
    return declared;
}

// Large outputs are written once from start to end into fresh memory; with 4 KiB pages that costs one
// page fault per page, which is a good part of the unpacking time in a virtual machine. Where the kernel
// offers transparent huge pages on request, ask for them for the aligned middle of the buffer.
void prefer_huge_pages(void* data, std::size_t size) {
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    if (size < 2 * kHuge) {
        return;
    }
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHuge - 1) & ~(kHuge - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHuge - 1);
    if (end > begin) {
        (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
}

} // namespace tovrin_net::store::detail
