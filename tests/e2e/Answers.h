#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <utility>

#include "e2e/AgentHarness.h"
#include "e2e/Chunk.h"

namespace quorlin::e2e {

// The answers a client got, by their id: how many times each came, and the first. One thread.
class Answers {
 public:
  // Takes one line of the client's input; false, with the test failed, when it is no answer.
  bool take(const std::string& line);
  bool contains(const std::string& id) const { return byID_.contains(id); }
  int times(const std::string& id) const;
  // The first answer to `id`; null when none came.
  Json first(const std::string& id) const;
  std::size_t size() const { return byID_.size(); }

 private:
  std::map<std::string, std::pair<int, Json>> byID_;
};

// Whether `answer` is the launcher's to a request it passed on whose connection ended before the
// answer came (the agent gave up on a client that took nothing, or was killed): the request may
// have run or not.
bool mayHaveRun(const Json& answer);

// Each of the chunk's first `taken` lines (all by default: those the agent took whole) answered
// once and the others never, and each item stored exactly when its answer is a result, or either
// way when the launcher answered that it may have run; the counts are told on the test's output.
void expectEachAnsweredOnceAndStoredWhenAResult(const TestHome& home, const Answers& answers, const Chunk& chunk,
                                                std::size_t taken = std::string::npos);

}  // namespace quorlin::e2e
