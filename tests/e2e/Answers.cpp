/*
 * Keeps the answers a client received, keyed by string id, with a count per id and the first
 * answer. mayHaveRun spots the launcher's error for a request whose connection ended before
 * answering. The check walks a chunk's titles against both the answers and the stored items.
 */
#include "e2e/Answers.h"

#include <gtest/gtest.h>

#include <iostream>

#include "quorlin-mcp-launcher/LauncherTexts.h"

namespace quorlin::e2e {

bool Answers::take(const std::string& line) {
  // Bad JSON gives a discarded value rather than throwing, so it fails the object check below.
  Json answer = Json::parse(line, nullptr, false);
  if (!answer.is_object() || !answer["id"].is_string()) {
    // Shows the first 300 bytes, and the last 300 too when the line is over 600, so both ends
    // appear without overlap.
    ADD_FAILURE() << "not an answer (" << line.size() << " bytes): " << line.substr(0, 300)
                  << (line.size() > 600 ? " … " + line.substr(line.size() - 300) : "");
    return false;
  }
  auto& [count, first] = byID_[answer["id"].get<std::string>()];
  // A repeat only raises the count; the first answer kept stays.
  if (count++ == 0) first = std::move(answer);
  return true;
}

int Answers::times(const std::string& id) const {
  auto found = byID_.find(id);
  return found == byID_.end() ? 0 : found->second.first;
}

Json Answers::first(const std::string& id) const {
  auto found = byID_.find(id);
  return found == byID_.end() ? Json() : found->second.second;
}

bool mayHaveRun(const Json& answer) {
  static const Json kError = {{"code", -32603}, {"message", std::string(launcher::texts::connectionEndedBeforeAnswer)}};
  // The whole error object must match, so an extra field or another message does not count.
  return answer.is_object() && answer.value("jsonrpc", "") == "2.0" && answer.value("error", Json()) == kError;
}

void expectEachAnsweredOnceAndStoredWhenAResult(const TestHome& home, const Answers& answers, const Chunk& chunk,
                                                std::size_t taken) {
  auto stored = storedTitles(home, chunk.sheet);
  int results = 0;
  int uncertain = 0;
  for (std::size_t line = 0; line < chunk.titles.size(); ++line) {
    const std::string& title = chunk.titles[line];
    Json first = answers.first(title);
    EXPECT_EQ(answers.times(title), line < taken ? 1 : 0)
        << title << ", first answer: " << first.dump().substr(0, 300) << "; see " << home.root();
    int times = stored.contains(title) ? stored.at(title) : 0;
    // Either outcome is allowed, so at most one stored copy, and the line is left out of the
    // result count.
    if (mayHaveRun(first)) {
      ++uncertain;
      EXPECT_LE(times, 1) << title;
      continue;
    }
    // A result lacking isError counts as not a result, since the default is true.
    bool result = first.contains("result") && first["result"].value("isError", true) == false;
    results += result;
    EXPECT_EQ(times, result ? 1 : 0) << title << ": " << first.dump().substr(0, 300);
  }
  std::cout << "[ measured ] " << chunk.sheet << ": " << results << " of " << chunk.titles.size() << " run, "
            << uncertain << " may have run\n";
}

}  // namespace quorlin::e2e
