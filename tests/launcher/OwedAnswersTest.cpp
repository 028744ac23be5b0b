#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quorlin-mcp-launcher/OwedAnswers.h"

namespace quorlin::launcher_test {
namespace {

using launcher::OwedAnswers;
namespace MessageIDs = launcher::MessageIDs;

// The request of `id`, its line ending `end` bytes into a send.
OwedAnswers::Sending request(const std::string& id, std::size_t end) {
  return {MessageIDs::requestOf(R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"), {}, end};
}

OwedAnswers::Sending cancel(const std::string& id, std::size_t end) {
  return {std::nullopt,
          *MessageIDs::cancelOf(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + id +
                                "}}"),
          end};
}

std::string answersTo(const std::vector<std::string>& ids) {
  std::string answers;
  for (const auto& id : ids) answers += OwedAnswers::connectionEndedAnswer(id);
  return answers;
}

// What a connection that ended owes, however its end, its answers and the send to it meet: each
// request it took and did not answer, once, in the order the requests were sent; a cancelled one,
// a line it did not take whole and an answered one never.
TEST(OwedAnswers, AnEndedConnectionOwesEachRequestItTookAndNeverAnsweredInTheOrderSent) {
  struct Case {
    const char* name;
    std::vector<OwedAnswers::Sending> sent;
    std::size_t taken;
    std::vector<std::string> answered;  // answer keys the agent relayed
    bool endsDuringTheSend;
    std::vector<std::string> owed;  // in the order sent
  };
  std::vector<OwedAnswers::Sending> twenty;
  std::vector<std::string> twentyOwed;
  for (int id = 20; id >= 1; --id) {
    twenty.push_back(request(std::to_string(id), twenty.size() * 10 + 10));
    twentyOwed.push_back(std::to_string(id));
  }
  const Case cases[] = {
      {"every request taken, none answered", {request("1", 10), request("2", 20)}, 20, {}, false, {"1", "2"}},
      {"an answered request", {request("1", 10), request("2", 20)}, 20, {"n1"}, false, {"2"}},
      {"a line not taken whole", {request("1", 10), request("2", 20)}, 15, {}, false, {"1"}},
      {"a cancelled request", {request("1", 10), cancel("1", 20), request("2", 30)}, 30, {}, false, {"2"}},
      {"the connection ends while the send is under way", {request("1", 10), request("2", 20)}, 12, {}, true, {"1"}},
      {"one id sent twice", {request("1", 10), request("1", 20)}, 20, {"n1"}, false, {"1"}},
      {"one id sent twice around another, one answered",
       {request("1", 10), request("2", 20), request("1", 30)},
       30,
       {"n1"},
       false,
       {"2", "1"}},
      {"twenty requests", twenty, 200, {}, false, twentyOwed},
      {"a string id", {request(R"("a\u002d1")", 10)}, 10, {}, false, {R"("a\u002d1")"}},
      {"nothing sent", {}, 0, {}, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OwedAnswers owed;
    owed.sending(1, c.sent);
    std::string due;
    if (c.endsDuringTheSend) {
      EXPECT_EQ(owed.ended(1), "") << "answered before the send said what was taken";
      due = owed.sent(1, c.taken);
    } else {
      EXPECT_EQ(owed.sent(1, c.taken), "");
      for (const auto& key : c.answered) owed.answered(1, key);
      due = owed.ended(1);
    }
    EXPECT_EQ(due, answersTo(c.owed));
    EXPECT_EQ(owed.size(), 0u);
    EXPECT_EQ(owed.ended(1), "") << "a second answer";
  }
}

// A connection whose peer shut its side before anything was sent still takes what the send hands
// its socket, and answers none of it: the launcher answers it as soon as the send is over.
TEST(OwedAnswers, WhatAConnectionThatHadEndedTakesIsAnsweredAtOnce) {
  OwedAnswers owed;
  EXPECT_EQ(owed.ended(2), "");
  owed.sending(2, {request("7", 10)});
  EXPECT_EQ(owed.sent(2, 10), answersTo({"7"}));
}

// A cancel sent on the next connection for a request the old one took: the old one owes it nothing.
TEST(OwedAnswers, ACancelOnTheNextConnectionReachesTheOldOnesRequest) {
  OwedAnswers owed;
  owed.sending(1, {request("1", 10), request("2", 20)});
  owed.sent(1, 20);
  owed.sending(2, {cancel("1", 10)});
  owed.sent(2, 10);
  EXPECT_EQ(owed.ended(1), answersTo({"2"}));
}

}  // namespace
}  // namespace quorlin::launcher_test
