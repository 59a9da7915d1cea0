/*
 * Checks that a value sent on a new channel is received at once.
 */
#include "corvane/channel.hpp"

#include <gtest/gtest.h>
#include <thread>

TEST(Channel, Smoke) {
  auto [tx, rx] = corvane::make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_EQ(rx.try_receive(), 1);
}
