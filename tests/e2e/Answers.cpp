#include "e2e/Answers.h"

#include <gtest/gtest.h>

#include <iostream>

namespace quorlin::e2e {

bool Answers::take(const std::string& line) {
  Json answer = Json::parse(line, nullptr, false);
  if (!answer.is_object() || !answer["id"].is_string()) {
    ADD_FAILURE() << "not an answer (" << line.size() << " bytes): " << line.substr(0, 300)
                  << (line.size() > 600 ? " … " + line.substr(line.size() - 300) : "");
    return false;
  }
  auto& [count, first] = byID_[answer["id"].get<std::string>()];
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

void expectEachAnsweredOnceAndStoredWhenAResult(const TestHome& home, const Answers& answers, const Chunk& chunk,
                                                std::size_t taken) {
  auto stored = storedTitles(home, chunk.sheet);
  int results = 0;
  for (std::size_t line = 0; line < chunk.titles.size(); ++line) {
    const std::string& title = chunk.titles[line];
    Json first = answers.first(title);
    EXPECT_EQ(answers.times(title), line < taken ? 1 : 0)
        << title << ", first answer: " << first.dump().substr(0, 300) << "; see " << home.root();
    bool result = first.contains("result") && first["result"].value("isError", true) == false;
    results += result;
    EXPECT_EQ(stored.contains(title) ? stored.at(title) : 0, result ? 1 : 0)
        << title << ": " << first.dump().substr(0, 300);
  }
  std::cout << "[ measured ] " << chunk.sheet << ": " << results << " of " << chunk.titles.size() << " run\n";
}

}  // namespace quorlin::e2e
