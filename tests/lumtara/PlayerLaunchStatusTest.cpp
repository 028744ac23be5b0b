/*
 * Checks that PlayerLaunchStatus calls an observer only when the line it holds really changes, and
 * stops calling it once the handle that observe returned is reset.
 */
#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"

#include <gtest/gtest.h>

using quorlin::lumtara::PlayerLaunchStatus;

namespace {

TEST(PlayerLaunchStatus, OnlyAChangedLineNotifies) {
  PlayerLaunchStatus status;
  int changes = 0;
  auto observation = status.observe([&] { ++changes; });
  EXPECT_FALSE(status.line().has_value());
  status.setLine(std::nullopt);
  EXPECT_EQ(changes, 0);
  status.setLine("Lumtara Player: could not start the dev Player (see /tmp/quorlin-shell.log)");
  status.setLine("Lumtara Player: could not start the dev Player (see /tmp/quorlin-shell.log)");
  EXPECT_EQ(changes, 1);
  status.setLine("Starting the Lumtara Player…");
  status.setLine(std::nullopt);
  // Three changes so far: the error text, the starting text, then back to no line.
  EXPECT_EQ(changes, 3);
  observation.reset();
  status.setLine("again");
  EXPECT_EQ(changes, 3);
}

}  // namespace
