// A body's lane and its mirror's batches: the lane never keeps the batches alive, so a lane that outlives
// its fetch (the MD5 mill or a blocking job may still hold it) and even the runtime touches none of the
// runtime's timers, and a lane whose batches are gone finishes its small body alone.
#include "net/http/body_lane.hpp"

#include "core/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_net::http::detail;
using namespace tovrin_core::runtime;

namespace {

struct Written {
    std::string bytes;
    int finished = 0;
};

class MemoryTarget final : public BodyTarget {
  public:
    explicit MemoryTarget(std::shared_ptr<Written> into) : into_(std::move(into)) {}
    std::expected<void, NetError> write(std::string_view piece) override {
        into_->bytes.append(piece);
        return {};
    }
    std::expected<void, NetError> finish() override {
        ++into_->finished;
        return {};
    }

  private:
    std::shared_ptr<Written> into_;
};

BodyTargetMaker into(const std::shared_ptr<Written>& written) {
    return [written]() -> std::expected<std::unique_ptr<BodyTarget>, NetError> {
        return std::make_unique<MemoryTarget>(written);
    };
}

TEST(BodyLane, ItLeavesItsBatchesToTheirOwnerAndOutlivesTheRuntimeHarmlessly) {
    std::shared_ptr<BodyLane> late;
    auto written = std::make_shared<Written>();
    {
        Runtime rt{1};
        auto batches = std::make_shared<BodyBatches>(rt.executor());
        std::weak_ptr<BodyBatches> watched = batches;
        late = std::make_shared<BodyLane>(into(written), batches);
        auto alone = std::make_shared<BodyLane>(into(written), batches);
        batches.reset();
        EXPECT_TRUE(watched.expired()) << "a lane kept its mirror's batches, and their timers, alive";

        // Its batches gone, a lane checks and stores a small body itself.
        alone->expect(5);
        alone->push("small");
        auto outcome = block_on(rt.executor(), alone->finish(md5_digest("small"), "https://cdn/small"));
        ASSERT_TRUE(outcome.has_value());
        ASSERT_TRUE(*outcome) << outcome->error().display();
        EXPECT_EQ(written->bytes, "small");
        EXPECT_EQ(written->finished, 1);
    }
    // The runtime has gone before this lane, as it may when the mill lets go of an aborted body's lane last.
    late.reset();
}

} // namespace
