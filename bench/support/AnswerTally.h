#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorlin::bench {

// What one connection's client read of its requests, numbered 1 to n, the first `sheets` of them
// for the sheet: how often each was answered, the answers, and the sheets that came as a result.
// Fed the stream as it comes; of each line it keeps only the head, where the answer's id stands
// before its result.
class AnswerTally {
 public:
  AnswerTally(int requests, int sheets) : times_(static_cast<std::size_t>(requests) + 1, 0), sheets_(sheets) {}

  void take(std::string_view bytes);

  int answers() const { return answers_; }
  int sheetResults() const { return sheetResults_; }
  int answeredOnce() const;

 private:
  // Far more than an error's head; a result's id comes first.
  static constexpr std::size_t kHead = 4096;

  void lineEnded();

  std::string head_;
  std::vector<std::uint8_t> times_;
  int sheets_;
  int answers_ = 0;
  int sheetResults_ = 0;
};

// Reads `fd` into `tally` to the end of its stream; false when nothing came for `patience` first.
bool readToTheEnd(int fd, AnswerTally& tally, std::chrono::milliseconds patience);

}  // namespace quorlin::bench
