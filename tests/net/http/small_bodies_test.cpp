// The batch of small bodies: when a batch leaves (full, or after its wait), what each body's
// outcome is (written whole, a mismatch that makes no target, a target's own error), and that a body whose
// fetch was aborted is never written.
#include "net/http/small_bodies.hpp"

#include "core/runtime/runtime.hpp"
#include "tests/support/eventually.hpp"

#include <algorithm>
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace tovrin_net;
using namespace tovrin_net::http;
using namespace tovrin_net::http::detail;
using namespace tovrin_core::runtime;
using namespace std::chrono_literals;

namespace {

using Outcome = std::expected<void, NetError>;

// What the targets of all bodies saw, by name.
struct Disk {
    std::mutex mutex;
    std::map<std::string, std::string> finished; // name -> bytes
    std::vector<std::string> made;
    std::vector<std::string> dropped;
};

class NamedTarget final : public BodyTarget {
  public:
    NamedTarget(Disk& disk, std::string name, bool fails)
        : disk_(disk), name_(std::move(name)), fails_(fails) {}
    ~NamedTarget() override {
        if (!finished_) {
            std::lock_guard lock(disk_.mutex);
            disk_.dropped.push_back(name_);
        }
    }
    Outcome write(std::string_view piece) override {
        if (fails_) {
            return std::unexpected(NetError::Unexpected{"disk full"});
        }
        bytes_.append(piece);
        return {};
    }
    Outcome finish() override {
        finished_ = true;
        std::lock_guard lock(disk_.mutex);
        disk_.finished[name_] = bytes_;
        return {};
    }

  private:
    Disk& disk_;
    std::string name_;
    bool fails_;
    std::string bytes_;
    bool finished_ = false;
};

class SmallBodiesTest : public ::testing::Test {
  protected:
    Runtime rt{1};
    Disk disk;

    // A body named `name` with its bytes; `right_md5` false announces another digest.
    std::pair<SmallBody, OneshotReceiver<Outcome>> body(const std::string& name, bool right_md5 = true,
                                                        bool target_fails = false) {
        auto [tx, rx] = oneshot<Outcome>();
        const std::string bytes = name + std::string(1000 + name.size() * 333, static_cast<char>(name[0]));
        BodyTargetMaker make = [this, name,
                                target_fails]() -> std::expected<std::unique_ptr<BodyTarget>, NetError> {
            std::lock_guard lock(disk.mutex);
            disk.made.push_back(name);
            return std::make_unique<NamedTarget>(disk, name, target_fails);
        };
        return {SmallBody{bytes, std::move(make), md5_digest(right_md5 ? bytes : "other"),
                          "https://m/" + name, std::move(tx)},
                std::move(rx)};
    }

    static std::optional<Outcome> wait_for(OneshotReceiver<Outcome>& rx) {
        std::optional<Outcome> got;
        (void)tovrin_test::eventually([&] { return (got = rx.try_receive()).has_value(); });
        return got;
    }

    // The body's batch has left and the body was written.
    static void expect_written(OneshotReceiver<Outcome>& rx) {
        auto got = wait_for(rx);
        ASSERT_TRUE(got.has_value()) << "the batch never left";
        EXPECT_TRUE(*got) << got->error().display();
    }
};

TEST_F(SmallBodiesTest, AFullBatchLeavesAndEachBodyGetsItsOwnOutcome) {
    auto batch = std::make_shared<SmallBodies>(rt.executor(), 4, std::chrono::minutes(10));
    std::vector<OneshotReceiver<Outcome>> waits;
    for (auto [name, right, fails] : {std::tuple{"a", true, false}, std::tuple{"mismatch", false, false},
                                      std::tuple{"broken", true, true}}) {
        auto [b, rx] = body(name, right, fails);
        batch->add(std::move(b));
        waits.push_back(std::move(rx));
    }
    // Three of four, and a wait of minutes: the batch stays.
    std::this_thread::sleep_for(50ms);
    for (auto& rx : waits) {
        EXPECT_FALSE(rx.try_receive().has_value());
    }
    auto [last, last_rx] = body("dd");
    batch->add(std::move(last));
    waits.push_back(std::move(last_rx));

    std::vector<std::optional<Outcome>> got;
    for (auto& rx : waits) {
        got.push_back(wait_for(rx));
        ASSERT_TRUE(got.back().has_value());
    }
    EXPECT_TRUE(*got[0]);
    ASSERT_FALSE(*got[1]);
    const auto* mismatch = got[1]->error().get_if<NetError::Md5Mismatch>();
    ASSERT_NE(mismatch, nullptr) << got[1]->error().display();
    EXPECT_EQ(mismatch->file, "https://m/mismatch");
    ASSERT_FALSE(*got[2]);
    EXPECT_EQ(got[2]->error(), NetError(NetError::Unexpected{"disk full"}));
    EXPECT_TRUE(*got[3]);

    std::lock_guard lock(disk.mutex);
    // The mismatching body never got a target; the failed one was dropped; the others hold their bytes.
    // Each body is stored once hashed, the shortest first.
    std::vector<std::string> made = disk.made;
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{"a", "broken", "dd"}));
    EXPECT_EQ(disk.dropped, (std::vector<std::string>{"broken"}));
    ASSERT_EQ(disk.finished.size(), 2u);
    EXPECT_EQ(disk.finished["a"], "a" + std::string(1333, 'a'));
    EXPECT_EQ(disk.finished["dd"], "dd" + std::string(1666, 'd'));
}

TEST_F(SmallBodiesTest, AHalfFullBatchLeavesAfterItsWait) {
    auto batch = std::make_shared<SmallBodies>(rt.executor(), 16, 20ms);
    auto [a, a_rx] = body("a");
    auto [b, b_rx] = body("b");
    batch->add(std::move(a));
    batch->add(std::move(b));
    expect_written(a_rx);
    expect_written(b_rx);
    // The next body starts a batch of its own, with a wait of its own.
    auto [c, c_rx] = body("c");
    batch->add(std::move(c));
    expect_written(c_rx);
    std::lock_guard lock(disk.mutex);
    EXPECT_EQ(disk.finished.size(), 3u);
}

TEST_F(SmallBodiesTest, BodiesStillWaitingWhenTheBatchGoesAreWrittenAllTheSame) {
    auto batch = std::make_unique<SmallBodies>(rt.executor(), 16, std::chrono::minutes(10));
    auto [a, a_rx] = body("a");
    batch->add(std::move(a));
    batch.reset();
    expect_written(a_rx);
}

TEST_F(SmallBodiesTest, ABodyWhoseFetchWasAbortedIsNotWritten) {
    auto batch = std::make_shared<SmallBodies>(rt.executor(), 2, std::chrono::minutes(10));
    {
        auto [gone, gone_rx] = body("gone");
        batch->add(std::move(gone));
    } // its receiver goes, as when the fetch that waited is aborted
    auto [kept, kept_rx] = body("kept");
    batch->add(std::move(kept));
    expect_written(kept_rx);
    std::lock_guard lock(disk.mutex);
    EXPECT_EQ(disk.made, (std::vector<std::string>{"kept"}));
}

} // namespace
