#include "support/procfs/ProcessReadings.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/Patience.h"

namespace quorlin::testing {
namespace {

using namespace std::chrono_literals;

enum class Ending { Runs, ExitedNotReaped, Reaped };

// A process forked from the test under a command name of the test's choosing: it does its work,
// says so, and then waits to be ended, or exits. The constructor returns once the work is done and
// the child has ended as asked. Killed and reaped with the test.
class ForkedChild {
 public:
  ForkedChild(const char* name, const std::function<void()>& work, Ending ending) {
    int done[2];
    if (::pipe2(done, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_NAME, name);
      work();
      char byte = 'd';
      if (::write(done[1], &byte, 1) != 1 || ending != Ending::Runs) ::_exit(0);
      for (;;) ::pause();
    }
    ::close(done[1]);
    pollfd entry{done[0], POLLIN, 0};
    char byte = 0;
    bool worked =
        pid_ > 0 && ::poll(&entry, 1, static_cast<int>(kPatience.count())) == 1 && ::read(done[0], &byte, 1) == 1;
    ::close(done[0]);
    if (!worked) {
      // No destructor runs for a child whose constructor throws.
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
      throw std::runtime_error("the child did not do its work");
    }
    if (ending == Ending::Runs) return;
    siginfo_t info{};
    ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | (ending == Ending::Reaped ? 0 : WNOWAIT));
    reaped_ = ending == Ending::Reaped;
  }
  ~ForkedChild() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// Uses `time` of processor time, as the process's own clock counts it.
void burn(std::chrono::milliseconds time) {
  timespec used{};
  do ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &used);
  while (std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec) < time);
}

// Fresh memory, mapped but not yet written: none of it is resident until a process writes to it,
// and then only in the process that wrote.
class FreshPages {
 public:
  explicit FreshPages(std::size_t bytes)
      : bytes_(bytes), start_(::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)) {
    if (start_ == MAP_FAILED) throw std::runtime_error("mmap failed");
  }
  ~FreshPages() { ::munmap(start_, bytes_); }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;

  void touch() const {
    auto* bytes = static_cast<volatile char*>(start_);
    for (std::size_t offset = 0; offset < bytes_; offset += 4096) bytes[offset] = 1;
  }
  long kibibytes() const { return static_cast<long>(bytes_ / 1024); }

 private:
  std::size_t bytes_;
  void* start_;
};

std::string commandName(pid_t pid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  return name;
}

constexpr std::chrono::milliseconds kBurn = 300ms;
// User and system time are each cut to the kernel's tick.
const std::chrono::milliseconds kTwoTicks{2 * 1000 / ::sysconf(_SC_CLK_TCK)};

struct LifeCase {
  const char* label;
  const char* name;  // the command name /proc shows, in parentheses, ahead of the other fields
  Ending ending;
};

void PrintTo(const LifeCase& c, std::ostream* out) { *out << c.label; }

// A name that holds blanks and parentheses of its own pushes the fields after it, for a reader
// that takes the first ')' as its end, six places along.
constexpr const char* kParenthesisedName = ") (1 2 3 4 5 6";

const LifeCase kLifeCases[] = {
    {"Running", "burner", Ending::Runs},
    {"ExitedNotReaped", "burner", Ending::ExitedNotReaped},
    {"Reaped", "burner", Ending::Reaped},
    {"RunningUnderAParenthesisedName", kParenthesisedName, Ending::Runs},
    {"ExitedUnderAParenthesisedName", kParenthesisedName, Ending::ExitedNotReaped},
};

class ProcessReadingsOverALife : public ::testing::TestWithParam<LifeCase> {};

TEST_P(ProcessReadingsOverALife, ShowWhatTheProcessUsedUntilItIsReaped) {
  const LifeCase& c = GetParam();
  ForkedChild child(
      c.name, [] { burn(kBurn); }, c.ending);
  auto time = processorTime(child.pid());
  auto resident = processStatusValue(child.pid(), "VmRSS");
  if (c.ending == Ending::Reaped) {
    EXPECT_EQ(time, std::nullopt);
    EXPECT_EQ(resident, std::nullopt);
    return;
  }
  ASSERT_EQ(commandName(child.pid()), c.name);
  ASSERT_TRUE(time);
  EXPECT_GE(*time, kBurn - kTwoTicks);
  EXPECT_LT(*time, kBurn + 200ms);
  // An exited process has handed its memory back; its status keeps no memory lines.
  if (c.ending == Ending::Runs) EXPECT_GT(resident.value_or(0), 0);
  else EXPECT_EQ(resident, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(ProcessReadings, ProcessReadingsOverALife, ::testing::ValuesIn(kLifeCases),
                         [](const auto& info) { return std::string(info.param.label); });

// How far the resident set of a process grows as it writes to `pages`: of this process, or of a
// child that writes to them, against a child that does not.
struct ResidentCase {
  const char* label;
  std::function<std::optional<long>(const FreshPages& pages)> growthKiB;
};

void PrintTo(const ResidentCase& c, std::ostream* out) { *out << c.label; }

std::optional<long> difference(std::optional<long> after, std::optional<long> before) {
  if (!after || !before) return std::nullopt;
  return *after - *before;
}

const ResidentCase kResidentCases[] = {
    {"ThisProcess",
     [](const FreshPages& pages) {
       auto before = processStatusValue("VmRSS");
       pages.touch();
       return difference(processStatusValue("VmRSS"), before);
     }},
    {"AChild",
     [](const FreshPages& pages) {
       ForkedChild idle(
           "idle", [] {}, Ending::Runs);
       ForkedChild writing(
           "writing", [&pages] { pages.touch(); }, Ending::Runs);
       return difference(processStatusValue(writing.pid(), "VmRSS"), processStatusValue(idle.pid(), "VmRSS"));
     }},
};

class ResidentSet : public ::testing::TestWithParam<ResidentCase> {};

TEST_P(ResidentSet, GrowsByWhatTheProcessWrote) {
  FreshPages pages(64u << 20);
  auto growth = GetParam().growthKiB(pages);
  ASSERT_TRUE(growth);
  EXPECT_GE(*growth, pages.kibibytes() * 7 / 8);
  EXPECT_LT(*growth, pages.kibibytes() * 2);
}

INSTANTIATE_TEST_SUITE_P(ProcessReadings, ResidentSet, ::testing::ValuesIn(kResidentCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(ProcessStatusValue, ALineWithoutANumberGivesNothing) {
  for (const char* key : {"NoSuchLine", "Name", "VmRS"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(processStatusValue(key), std::nullopt);
  }
}

}  // namespace
}  // namespace quorlin::testing
