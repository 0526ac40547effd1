/*
 * Puts random faults between an honest handler and its client. The handler made by wrap first gets
 * the honest reply, then draws a fault from the generator all wrapped handlers share, and
 * apply_fault alters the reply to match.
 */
#include "tools/world/faults.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <random>

namespace tovrin_tools::world {

using tovrin_test::Reply;

Reply apply_fault(Reply reply, Fault fault, std::chrono::milliseconds stall_for) {
    const std::size_t half = reply.body.size() / 2;
    switch (fault) {
    case Fault::None:
        break;
    case Fault::Cut:
        reply.cut(half);
        break;
    case Fault::Corrupt:
        if (!reply.body.empty()) {
            // XOR with a non-zero value always changes the byte, and half is a valid index even
            // for one byte (1 / 2 = 0).
            reply.body[half] = static_cast<char>(reply.body[half] ^ 0x5a);
        }
        break;
    case Fault::Stall:
        if (stall_for.count() > 0) {
            // Two pieces, each held back: the answer stops once it has begun and then goes on.
            reply.trickled(std::max<std::size_t>(half, 1), stall_for);
        } else {
            reply.stall(half);
        }
        break;
    }
    return reply;
}

struct FaultPlan::Draws {
    std::mutex mutex;
    std::mt19937 engine;
    std::uniform_real_distribution<double> unit{0.0, 1.0};

    explicit Draws(std::uint32_t seed) : engine(seed) {}

    // One draw picks among adjoining ranges: with cut 0.1, corrupt 0.2 and stall 0.3, x = 0.25
    // passes 0.1 but is below 0.3, so it gives Corrupt.
    Fault next(const Faults& faults) {
        double x = 0;
        {
            // The engine changes state on each draw, so handlers running on different threads must
            // take turns.
            std::lock_guard lock(mutex);
            x = unit(engine);
        }
        if (x < faults.cut) {
            return Fault::Cut;
        }
        if (x < faults.cut + faults.corrupt) {
            return Fault::Corrupt;
        }
        if (x < faults.cut + faults.corrupt + faults.stall) {
            return Fault::Stall;
        }
        return Fault::None;
    }
};

FaultPlan::FaultPlan(const Faults& faults) : faults_(faults), draws_(std::make_shared<Draws>(faults.seed)) {}

tovrin_test::Handler FaultPlan::wrap(tovrin_test::Handler honest, Spared spared) const {
    if (!faults_.any()) {
        return honest;
    }
    // The shared pointer to the draws is copied in, so the handler may outlive the plan.
    return [honest = std::move(honest), faults = faults_, spared = std::move(spared),
            draws = draws_](const tovrin_test::RecordedRequest& request) {
        Reply reply = honest(request);
        if (reply.status != 200 || spared(request.path)) {
            return reply;
        }
        return apply_fault(std::move(reply), draws->next(faults), faults.stall_for);
    };
}

} // namespace tovrin_tools::world
