// The moves of a connection's requests, as the table in RequestBook.h writes them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QuorlinAgent/net/RequestBook.h"

using namespace quorlin::net;

namespace {

using State = RequestBook::State;

// One event on request 1 of a book that holds it in `from` (State::finished: not in the book).
struct Move {
  // One of the strings apply knows; any other gives "unknown event …", which matches no told
  // value, so a mistyped row fails rather than passing unnoticed.
  std::string event;
  State from;
  State to;
  // What is told: begin's answer, whether unpark hands it out, whether finish found it running,
  // whether cancel kept it from running or its work is to be stopped.
  std::string told;
};

// Every book built here holds only this key, so running() and inFlight() can only be 0 or 1.
constexpr std::uint64_t kKey = 1;

// Reaches each starting state through the book's own moves: add leaves the request waiting, a
// begin that is not let run parks it, and one that is let run runs it. For finished, the book
// stays empty.
RequestBook bookWith(State state) {
  RequestBook book;
  if (state == State::finished) return book;
  auto request = std::make_shared<DispatchedRequest>();
  request->key = kKey;
  book.add(request);
  if (state == State::parked) book.begin(kKey, [] { return false; });
  if (state == State::running) book.begin(kKey, [] { return true; });
  return book;
}

std::string beginTold(RequestBook::Begin begin) {
  switch (begin) {
    case RequestBook::Begin::run:
      return "run";
    case RequestBook::Begin::park:
      return "park";
    case RequestBook::Begin::skip:
      return "skip";
  }
  // Reached only for a value outside the three named ones, which then matches no told value.
  return "?";
}

// Turns each event into the matching call and renders its answer in the table's words. The two
// begin events differ only in what the permission callback returns.
std::string apply(RequestBook& book, const std::string& event) {
  if (event == "begin, let run") return beginTold(book.begin(kKey, [] { return true; }));
  if (event == "begin, not let run") return beginTold(book.begin(kKey, [] { return false; }));
  if (event == "unpark") return book.unpark(kKey) ? "handed out" : "nothing";
  if (event == "finish") return book.finish(kKey) ? "was running" : "was not running";
  if (event == "cancel") {
    switch (book.cancel(kKey)) {
      case RequestBook::Cancel::neverRuns:
        return "never runs";
      case RequestBook::Cancel::stopRunning:
        return "stop it";
      case RequestBook::Cancel::unknown:
        return "nothing";
    }
  }
  // Also reached if cancel answers with a value its switch does not name.
  return "unknown event " + event;
}

// The table covers every event from every state. The rows that change nothing check that such
// events are ignored rather than refused.
TEST(RequestBookTest, EachRequestMovesAsTheTableSays) {
  const std::vector<Move> moves = {
      {"begin, let run", State::waiting, State::running, "run"},
      {"begin, not let run", State::waiting, State::parked, "park"},
      {"cancel", State::waiting, State::finished, "never runs"},
      {"finish", State::waiting, State::finished, "was not running"},
      {"unpark", State::parked, State::waiting, "handed out"},
      {"cancel", State::parked, State::finished, "never runs"},
      {"finish", State::parked, State::finished, "was not running"},
      {"finish", State::running, State::finished, "was running"},
      {"cancel", State::running, State::running, "stop it"},
      // No-ops: what does not apply to the state changes nothing.
      {"unpark", State::waiting, State::waiting, "nothing"},
      {"begin, let run", State::parked, State::parked, "skip"},
      {"begin, let run", State::running, State::running, "skip"},
      {"unpark", State::running, State::running, "nothing"},
      {"begin, let run", State::finished, State::finished, "skip"},
      {"unpark", State::finished, State::finished, "nothing"},
      {"finish", State::finished, State::finished, "was not running"},
      {"cancel", State::finished, State::finished, "nothing"},
  };
  for (const auto& move : moves) {
    // A fresh book for each row, so no row's outcome leaks into the next.
    RequestBook book = bookWith(move.from);
    // Names the event and the numeric starting state in each failure message.
    std::string where = move.event + " from " + std::to_string(static_cast<int>(move.from));
    EXPECT_EQ(apply(book, move.event), move.told) << where;
    EXPECT_EQ(book.state(kKey), move.to) << where;
    // Only a running request counts as running. Waiting and parked ones still count as in flight,
    // and a running one that is cancelled stays in both counts until it finishes.
    EXPECT_EQ(book.running(), move.to == State::running ? 1u : 0u) << where;
    EXPECT_EQ(book.inFlight(), move.to == State::finished ? 0u : 1u) << where;
  }
}

TEST(RequestBookTest, AnUnparkedRequestRunsWithoutBeingAskedAgain) {
  RequestBook book = bookWith(State::parked);
  ASSERT_TRUE(book.unpark(kKey));
  bool asked = false;
  // After unpark, begin answers run without calling its callback; asked stays false to prove it.
  EXPECT_EQ(book.begin(kKey,
                       [&] {
                         asked = true;
                         return false;
                       }),
            RequestBook::Begin::run);
  EXPECT_FALSE(asked) << "its share of the budget was taken when it was handed out";
}

TEST(RequestBookTest, ARefusedDispatchIsOwedOneResumeOnceThereIsRoom) {
  RequestBook book;
  EXPECT_FALSE(book.outstanding());
  EXPECT_FALSE(book.resumeOwed(true)) << "nothing was refused";
  // Traced: after refuse, resumeOwed(false) yields nothing but keeps the refusal, and the first
  // resumeOwed(true) takes it. The resume then stays pending, and the book outstanding, until
  // resumeBegins.
  book.refuse();
  EXPECT_TRUE(book.outstanding()) << "a request waits in the input";
  EXPECT_FALSE(book.resumeOwed(false)) << "no room yet";
  EXPECT_TRUE(book.refused());
  EXPECT_TRUE(book.resumeOwed(true));
  EXPECT_FALSE(book.resumeOwed(true)) << "owed once";
  EXPECT_TRUE(book.resumePending());
  EXPECT_TRUE(book.outstanding());
  book.resumeBegins();
  EXPECT_FALSE(book.resumePending());
  // Once the resume begins, only a fresh refuse makes the book outstanding again.
  EXPECT_FALSE(book.outstanding()) << "paid: what the protocol leaves in its input it refuses again";
  book.refuse();
  EXPECT_TRUE(book.outstanding());
}

TEST(RequestBookTest, AllListsTheRequestsInFlightInDispatchOrder) {
  RequestBook book;
  // Added in the order 3, 1, 2; after 2 finishes, the expected list is {1, 3}, ordered by key
  // rather than by order of adding.
  for (std::uint64_t key : {3, 1, 2}) {
    auto request = std::make_shared<DispatchedRequest>();
    request->key = key;
    book.add(request);
  }
  book.finish(2);
  std::vector<std::uint64_t> keys;
  for (const auto& request : book.all()) keys.push_back(request->key);
  EXPECT_EQ(keys, (std::vector<std::uint64_t>{1, 3}));
}

}  // namespace
