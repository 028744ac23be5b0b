#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quorlin::bench {

// A child program whose standard input and output are ours (its standard error goes nowhere):
// `input` is written to, `output` read. Once let go, its input is closed and it is asked to end
// and waited for.
struct Child {
  pid_t pid = -1;
  int input = -1;
  int output = -1;

  // Throws std::runtime_error when it cannot be started.
  Child(std::vector<std::string> argv, std::vector<std::string> environment);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
};

// The built launcher, with its data folder pointing at `dataHome`.
std::unique_ptr<Child> startLauncher(const std::filesystem::path& home, const std::filesystem::path& dataHome);

}  // namespace quorlin::bench
