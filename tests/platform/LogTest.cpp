#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "QuorlinAgent/platform/Log.h"

using namespace quorlin::platform;
namespace fs = std::filesystem;

namespace {

struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("quorlin-log-" + std::to_string(::getpid()) + "-" +
                                               std::to_string(std::rand()));
  TempFolder() { fs::create_directories(path); }
  ~TempFolder() { fs::remove_all(path); }
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const Date kWhole = Date{} + std::chrono::seconds(1765561234);

TEST(Log, FirstCallCreatesThePrivateFileWithOneLine) {
  TempFolder temp;
  auto file = temp.path / "shell.log";
  appendLogLine(file, "mcp: HTTP listening", kWhole);
  EXPECT_EQ(read(file), "1765561234.0 [" + std::string(program_invocation_short_name) + "] mcp: HTTP listening\n");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(Log, LinesAreAppendedWithMessagesUnchanged) {
  TempFolder temp;
  auto file = temp.path / "shell.log";
  std::ofstream(file) << "earlier\n";
  ::chmod(file.c_str(), 0600);
  appendLogLine(file, "", kWhole + std::chrono::milliseconds(250));
  appendLogLine(file, "ends\n", kWhole);
  std::string name = program_invocation_short_name;
  EXPECT_EQ(read(file), "earlier\n1765561234.25 [" + name + "] \n1765561234.0 [" + name + "] ends\n\n");
}

TEST(Log, TimeIsShortestFixedText) {
  EXPECT_EQ(formatLogTime(kWhole), "1765561234.0");
  EXPECT_EQ(formatLogTime(kWhole + std::chrono::microseconds(123456)), "1765561234.123456");
  EXPECT_EQ(formatLogTime(Date{}), "0.0");
}

TEST(Log, NeverFollowsALinkPlantedAtThePath) {
  TempFolder temp;
  auto target = temp.path / "victim";
  std::ofstream(target) << "keep";
  auto link = temp.path / "shell.log";
  fs::create_symlink(target, link);
  appendLogLine(link, "attack", kWhole);
  EXPECT_EQ(read(target), "keep");
}

TEST(Log, NeverWritesIntoSomethingThatIsNotAFile) {
  TempFolder temp;
  auto fifo = temp.path / "shell.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for writing without a reader would block; a directory must simply be refused.
  auto folder = temp.path / "dir.log";
  fs::create_directory(folder);
  appendLogLine(folder, "x", kWhole);
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST(Log, ConcurrentWritersNeverInterleaveLines) {
  TempFolder temp;
  auto file = temp.path / "shell.log";
  std::vector<std::thread> writers;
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

}  // namespace
