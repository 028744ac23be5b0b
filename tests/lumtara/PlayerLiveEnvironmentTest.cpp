#include "QuorlinAgent/lumtara/PlayerLiveEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "QuorlinAgent/lumtara/PlayerLaunchStatus.h"
#include "QuorlinAgent/platform/MainExecutor.h"

namespace {

using quorlin::lumtara::PlayerLaunchStatus;
using quorlin::lumtara::PlayerLiveOptions;

// Each root hands its launcher the presenter it was given: two in one process (the tests' own)
// never show each other's notices, and the status line is set on the main thread either way.
TEST(PlayerLiveEnvironmentTest, NoticesGoToThePresenterTheEnvironmentWasBuiltWith) {
  auto loop = std::make_shared<quorlin::platform::PlainMainLoop>();
  quorlin::platform::MainExecutor::setShared(loop);
  std::vector<std::string> first;
  std::vector<std::string> second;
  auto presenterInto = [](std::vector<std::string>& shown) {
    return [&shown](const std::string& title, const std::string& body) {
      shown.push_back(title + ": " + body);
      return true;
    };
  };
  auto firstStatus = std::make_shared<PlayerLaunchStatus>();
  auto firstEnvironment =
      quorlin::lumtara::livePlayerEnvironment(PlayerLiveOptions{}, firstStatus, presenterInto(first));
  auto secondEnvironment = quorlin::lumtara::livePlayerEnvironment(
      PlayerLiveOptions{}, std::make_shared<PlayerLaunchStatus>(), presenterInto(second));

  firstEnvironment.notify("one");
  secondEnvironment.notify("two");
  EXPECT_EQ(first, std::vector<std::string>{"Lumtara Player: one"});
  EXPECT_EQ(second, std::vector<std::string>{"Lumtara Player: two"});

  loop->drain(std::chrono::milliseconds(20));
  EXPECT_EQ(firstStatus->line(), "one");
}

}  // namespace
