/*
 * Checks that register_events fills an empty registry with the event names of four payload types
 * in a fixed order, and that a type without an event, such as int, yields no name.
 */
#include "launcher/events/events.hpp"

#include <gtest/gtest.h>

using namespace tovrin_launcher;

TEST(Events, FourPayloadTypesMapToTheirEventsInOrder) {
    events::EventRegistry registry;
    EXPECT_FALSE(registry.name_of<dto::Notice>().has_value()); // nothing before setup
    events::register_events(registry);
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"prep", "progress", "clients", "notice"}));
    EXPECT_EQ(registry.name_of<dto::Prep>(), "prep");
    EXPECT_EQ(registry.name_of<dto::Progress>(), "progress");
    EXPECT_EQ(registry.name_of<dto::Clients>(), "clients");
    EXPECT_EQ(registry.name_of<dto::Notice>(), "notice");
    EXPECT_FALSE(registry.name_of<int>().has_value());
}
