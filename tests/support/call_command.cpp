/*
 * Sends one command to a dispatcher and waits for the answer, so that a test can use it like a
 * plain call.
 */
#include "tests/support/call_command.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

namespace tovrin_test {

using tovrin_launcher::commands::Answer;

std::optional<Answer> call_command(const tovrin_launcher::commands::Dispatcher& dispatcher,
                                   std::string_view name, const tovrin_launcher::commands::Json& args) {
    // Shared with the callback, which may outlive this call: a second answer that comes later
    // still finds the counter and is reported as a failure.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answers = std::make_shared<std::atomic<int>>(0);
    auto future = promise->get_future();
    const bool served = dispatcher.handle(name, args, [promise, answers](Answer a) {
        if (answers->fetch_add(1) == 0) {
            promise->set_value(std::move(a));
        } else {
            ADD_FAILURE() << "answered twice";
        }
    });
    if (!served) {
        EXPECT_EQ(answers->load(), 0);
        return std::nullopt;
    }
    return future.get();
}

} // namespace tovrin_test
