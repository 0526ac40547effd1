// Mirror faults for the local game world's fault run: a handler that wraps the mirrors' honest one and, at
// random (from a seed), cuts the connection halfway through the body, answers with one byte changed, or
// stalls. The draws come from one generator shared by every mirror, so the rates hold for the world as a
// whole; which request meets which fault depends on the order the requests arrive in.
#pragma once

#include "tests/support/https_server.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tovrin_tools::world {

struct Faults {
    std::uint32_t seed = 1;
    double cut = 0;     // share of answers whose connection closes halfway through the body
    double corrupt = 0; // share of answers with one byte of the body changed
    double stall = 0;   // share of answers that stall halfway through the body
    // How long a stall lasts; zero holds the rest of the body back until the client gives up.
    std::chrono::milliseconds stall_for{0};

    [[nodiscard]] bool any() const { return cut > 0 || corrupt > 0 || stall > 0; }
};

// A fault-free path: answered honestly whatever the draw (the root table of contents, which a mirror's
// ranking fetches only once).
using Spared = std::function<bool(const std::string& path)>;

// The faults of one world: every handler it wraps draws from the same generator.
class FaultPlan {
  public:
    explicit FaultPlan(const Faults& faults);

    // The honest handler with a fault drawn for each successful answer. With no rate set it is the honest
    // handler itself.
    [[nodiscard]] tovrin_test::Handler wrap(tovrin_test::Handler honest, Spared spared) const;

    struct Draws;

  private:
    Faults faults_;
    std::shared_ptr<Draws> draws_;
};

// Applies one fault to an answer: what `with_faults` does after its draw.
enum class Fault { None, Cut, Corrupt, Stall };
[[nodiscard]] tovrin_test::Reply apply_fault(tovrin_test::Reply reply, Fault fault,
                                             std::chrono::milliseconds stall_for);

} // namespace tovrin_tools::world
