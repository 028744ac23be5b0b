#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "HelperProcess.h"
#include "QuorlinAgent/platform/Log.h"
#include "support/EnvironmentScope.h"
#include "support/TemporaryFolder.h"

using namespace quorlin::platform;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const Date kWhole = Date{} + std::chrono::seconds(1765561234);

TEST(Log, FirstCallCreatesThePrivateFileWithOneLine) {
  quorlin::testing::TemporaryFolder temp;
  auto file = temp.path() / "shell.log";
  appendLogLine(file, "mcp: HTTP listening", kWhole);
  EXPECT_EQ(read(file), "1765561234.0 [" + std::string(program_invocation_short_name) + "] mcp: HTTP listening\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Log, EachMessageIsAppendedAsOneLine) {
  quorlin::testing::TemporaryFolder temp;
  auto file = temp.path() / "shell.log";
  std::ofstream(file) << "earlier\n";
  ::chmod(file.c_str(), 0600);
  appendLogLine(file, "", kWhole + std::chrono::milliseconds(250));
  appendLogLine(file, "ends\n", kWhole);
  // A line break from outside text can neither split the record nor forge the next one.
  appendLogLine(file, "err \\ boom\n1765561234.0 [other] forged\r\x1b", kWhole);
  std::string name = program_invocation_short_name;
  EXPECT_EQ(read(file), "earlier\n1765561234.25 [" + name + "] \n1765561234.0 [" + name + "] ends\\n\n" +
                            "1765561234.0 [" + name + "] err \\ boom\\n1765561234.0 [other] forged\\r\\u001b\n");
}

// Whoever started the process reads each message as one line on either standard stream, escaped
// as the log escapes it: a value from outside cannot end the line or forge one of the agent's own.
TEST(Log, EachStandardStreamGetsAMessageAsOneEscapedLine) {
  const std::string message = "cannot create /home/u/con\nQuorlinAgent: forged\r\x1b\xc2\x85 \\ end";
  const std::string line = "cannot create /home/u/con\\nQuorlinAgent: forged\\r\\u001b\\u0085 \\ end\n";
  ::testing::internal::CaptureStderr();
  writeStandardError(message);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), line);
  ::testing::internal::CaptureStdout();
  writeStandardOutput(message);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), line);
}

// The file is the one the entry point set at start: a variable changed later moves nothing.
TEST(Log, ShellLogWritesToTheFileSetAtStart) {
  quorlin::testing::TemporaryFolder temp;
  auto before = shellLogFile();
  setShellLogFile((temp.path() / "first.log").string());
  quorlin::testing::EnvironmentScope environment;
  environment.set("QUORLIN_LOG_FILE", (temp.path() / "variable.log").string());
  shellLog("one");
  setShellLogFile((temp.path() / "second.log").string());
  shellLogFunction()("two");
  setShellLogFile(before);
  EXPECT_NE(read(temp.path() / "first.log").find("] one\n"), std::string::npos);
  EXPECT_NE(read(temp.path() / "second.log").find("] two\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(temp.path() / "variable.log"));
}

TEST(Log, TimeIsShortestFixedText) {
  EXPECT_EQ(formatLogTime(kWhole), "1765561234.0");
  EXPECT_EQ(formatLogTime(kWhole + std::chrono::microseconds(123456)), "1765561234.123456");
  EXPECT_EQ(formatLogTime(Date{}), "0.0");
}

TEST(Log, NeverFollowsALinkPlantedAtThePath) {
  quorlin::testing::TemporaryFolder temp;
  auto target = temp.path() / "victim";
  std::ofstream(target) << "keep";
  auto link = temp.path() / "shell.log";
  fs::create_symlink(target, link);
  appendLogLine(link, "attack", kWhole);
  EXPECT_EQ(read(target), "keep");
}

TEST(Log, NeverWritesIntoSomethingThatIsNotAFile) {
  quorlin::testing::TemporaryFolder temp;
  auto fifo = temp.path() / "shell.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing without a reader would block; a directory must simply be refused.
  auto folder = temp.path() / "dir.log";
  fs::create_directory(folder);
  appendLogLine(folder, "x", kWhole);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Log, ConcurrentWritersNeverInterleaveLines) {
  quorlin::testing::TemporaryFolder temp;
  auto file = temp.path() / "shell.log";
  std::vector<std::thread> writers;
  writers.reserve(8);
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) appendLogLine(file, std::string(100, static_cast<char>('a' + t)), kWhole);
    });
  for (auto& writer : writers) writer.join();
  std::istringstream lines(read(file));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto message = line.substr(line.rfind("] ") + 2);
    EXPECT_EQ(message, std::string(100, message[0]));
  }
  EXPECT_EQ(count, 1600);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string prefix() { return "1765561234.0 [" + std::string(program_invocation_short_name) + "] "; }

// Each case: a message and the largest line allowed; what the file then holds after the prefix.
struct CutCase {
  const char* name;
  std::string message;
  std::size_t extraBytes;  // the limit beyond the prefix and the line feed
  std::string written;     // after the prefix, before the line feed
};

TEST(Log, LongLinesAreCutWithAnEllipsisBetweenUTF8Sequences) {
  const CutCase cases[] = {
      {"FitsExactly", "abcdef", 6, "abcdef"},
      {"OneByteOver", "abcdefg", 6, "abc\u2026"},
      // "é" is two bytes: the cut would fall inside the second one and moves before it.
      {"CutInsideASequence", "a\u00e9\u00e9\u00e9", 6, "a\u00e9\u2026"},
      // Four-byte sequences: the cut moves back over every continuation byte.
      {"CutInsideAFourByteSequence", "\U0001F600\U0001F600", 6, "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorlin::testing::TemporaryFolder temp;
    auto file = temp.path() / "shell.log";
    LogLimits limits;
    limits.maxLineBytes = prefix().size() + c.extraBytes + 1;
    appendLogLine(file, c.message, kWhole, limits);
    EXPECT_EQ(read(file), prefix() + c.written + "\n");
  }
}

TEST(Log, ALineOfSixtyMebibytesIsWrittenAsFourKibibytes) {
  quorlin::testing::TemporaryFolder temp;
  auto file = temp.path() / "shell.log";
  appendLogLine(file, "title: " + std::string(60 * 1024 * 1024, 'x'), kWhole);
  std::string text = read(file);
  EXPECT_EQ(text.size(), 4096u);
  EXPECT_TRUE(text.ends_with("x\u2026\n"));
}

// Lines of 100 bytes and a log rotated at 1,000: the eleventh line finds it full.
TEST(Log, AFullLogIsRenamedToDotOneAndANewOneStarted) {
  quorlin::testing::TemporaryFolder temp;
  auto file = temp.path() / "shell.log";
  auto older = temp.path() / "shell.log.1";
  LogLimits limits;
  limits.rotateAtBytes = 1000;
  auto message = [](int i) { return std::to_string(100 + i) + std::string(100 - 1 - prefix().size() - 3, '.'); };
  for (int i = 0; i < 10; ++i) appendLogLine(file, message(i), kWhole, limits);
  ASSERT_EQ(fs::file_size(file), 1000u);
  EXPECT_FALSE(fs::exists(older));

  appendLogLine(file, message(10), kWhole, limits);
  EXPECT_EQ(linesOf(read(older)).size(), 10u);
  EXPECT_EQ(read(file), prefix() + message(10) + "\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The next rotation replaces the one kept.
  for (int i = 11; i < 21; ++i) appendLogLine(file, message(i), kWhole, limits);
  EXPECT_EQ(linesOf(read(older)).front(), prefix() + message(10));
  EXPECT_EQ(read(file), prefix() + message(20) + "\n");
}

// Sixteen writers find a full log at the same moment, many rounds over: one renames it, the
// others write into the new log instead of renaming that one over the full one.
TEST(Log, WritersThatFindTheLogFullAtOnceRotateItOnce) {
  LogLimits limits;
  limits.rotateAtBytes = 4096;
  for (int round = 0; round < 20; ++round) {
    quorlin::testing::TemporaryFolder temp;
    auto file = temp.path() / "shell.log";
    const std::string full(limits.rotateAtBytes, '.');
    std::ofstream(file) << full;
    ::chmod(file.c_str(), 0600);
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    writers.reserve(16);
    for (int t = 0; t < 16; ++t)
      writers.emplace_back([&, t] {
        ++ready;
        while (ready.load() < 16) std::this_thread::yield();
        appendLogLine(file, "writer " + std::to_string(t), kWhole, limits);
      });
    for (auto& writer : writers) writer.join();
    ASSERT_EQ(read(temp.path() / "shell.log.1"), full) << "round " << round;
    ASSERT_EQ(linesOf(read(file)).size(), 16u) << "round " << round;
  }
}

// A writer process of the rotation test: 150 lines of its own to the log the test names.
constexpr int kWriters = 6;
constexpr int kLinesPerWriter = 150;
int rotatingWriter() {
  LogLimits limits;
  limits.rotateAtBytes = 64 * 1024;
  const char* path = ::getenv("QUORLIN_TEST_LOG");
  for (int i = 0; i < kLinesPerWriter; ++i)
    appendLogLine(path, "writer " + std::to_string(::getpid()) + " line " + std::to_string(i) + std::string(60, '.'),
                  kWhole, limits);
  return 0;
}
QUORLIN_TEST_HELPER_PROCESS(log_rotating_writer, rotatingWriter);

// Six processes write about 1.5 times the limit into one log at once, so several find it full
// at about the same moment: it is rotated once, and every line is in the log or in "<log>.1".
TEST(Log, ProcessesRotatingOneLogLoseNoLineAndRotateOnce) {
  quorlin::testing::TemporaryFolder temp;
  auto file = temp.path() / "shell.log";
  quorlin::testing::EnvironmentScope environment;
  environment.set("QUORLIN_TEST_LOG", file.string());
  environment.set(quorlin::platform::testing::kHelperVariable, "log_rotating_writer");
  std::vector<std::thread> writers;
  std::vector<ProcessResult> results(kWriters);
  writers.reserve(results.size());
  for (auto& result : results)
    writers.emplace_back(
        [&result] { result = runProcess({quorlin::platform::testing::selfExecutable()}, std::chrono::seconds(60)); });
  for (auto& writer : writers) writer.join();
  for (auto& result : results) ASSERT_EQ(result.exitCode, 0) << result.err;

  std::string older = read(temp.path() / "shell.log.1");
  std::string newer = read(file);
  EXPECT_GE(older.size(), 64u * 1024) << "rotated before the limit, or rotated twice";
  EXPECT_LT(newer.size(), 64u * 1024);
  std::map<std::string, int> seen;
  for (const auto& text : {older, newer})
    for (const auto& line : linesOf(text)) ++seen[line.substr(line.find("writer "))];
  EXPECT_EQ(seen.size(), std::size_t{kWriters} * kLinesPerWriter);
  for (const auto& [line, count] : seen) EXPECT_EQ(count, 1) << line;
}

}  // namespace
