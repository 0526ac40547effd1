// What the two packed formats share (internal to module tovrin_net::store): the little-endian fields, the
// checks both heads start with, and the one buffer a whole output is unpacked into.
#pragma once

#include "net/store/formats.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

namespace tovrin_net::store::detail {

inline std::uint32_t load_u32(ByteView b, std::size_t pos) {
    return std::uint32_t{b[pos]} | (std::uint32_t{b[pos + 1]} << 8) | (std::uint32_t{b[pos + 2]} << 16) |
           (std::uint32_t{b[pos + 3]} << 24);
}

inline void store_u32(Bytes& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(v >> shift));
    }
}

// The checks both containers start with: length, magic, length again, declared size within the cap.
std::expected<std::uint32_t, ContainerError> check_head(ByteView bytes,
                                                        const std::array<std::uint8_t, 4>& magic,
                                                        std::size_t header_len, std::size_t size_at);

// Output grows in steps of this size, so that a large declared size costs nothing until data arrives.
inline constexpr std::size_t kGrowStep = std::size_t{1} << 20;

// Asks for huge pages for the aligned middle of a large fresh buffer.
void prefer_huge_pages(void* data, std::size_t size);

// The whole output in one buffer, reserved at the declared size and grown in steps as data arrives.
class Sink final : public ContainerUnpacker::Window {
  public:
    Sink() = default;
    explicit Sink(std::uint32_t declared) { expect(declared); }

    void expect(std::uint32_t declared) override {
        out_.reserve(declared);
        prefer_huge_pages(out_.data(), out_.capacity());
    }

    // What was grown and is not filled yet. The buffer grows by `most` at the most, and callers ask for no
    // more than is left of the declared size, so the room never reaches past it.
    std::span<std::uint8_t> room(std::size_t most) override {
        if (written_ == out_.size()) {
            out_.resize(out_.size() + std::min(most, kGrowStep));
        }
        return {out_.data() + written_, out_.size() - written_};
    }

    bool filled(std::size_t n) override {
        written_ += n;
        return true;
    }

    [[nodiscard]] std::uint8_t* data() { return out_.data(); }
    [[nodiscard]] std::size_t total() const { return written_; }

    Bytes take() {
        out_.resize(written_);
        return std::move(out_);
    }

  private:
    Bytes out_;
    std::size_t written_ = 0;
};

} // namespace tovrin_net::store::detail
