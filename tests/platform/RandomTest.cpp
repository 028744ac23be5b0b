/*
 * Checks the random source. randomBytes must return the asked length with output that differs
 * between calls and is not all zeros. randomUUID must give distinct lowercase version-4 strings.
 * When getrandom fails, both calls must throw an Error of the Random domain rather than hand out
 * bytes. The failure case runs in a helper process, because a seccomp filter cannot be removed
 * from the process that installs it.
 */
#include "QuorlinAgent/platform/Random.h"

#include <gtest/gtest.h>

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <regex>
#include <set>

#include "HelperProcess.h"
#include "QuorlinAgent/platform/Error.h"
#include "support/Patience.h"

namespace quorlin::platform {
namespace {

TEST(RandomTest, BytesHaveTheAskedLengthAndDiffer) {
  // A zero-length request gives an empty string rather than an error.
  EXPECT_TRUE(randomBytes(0).empty());
  auto first = randomBytes(32);
  auto second = randomBytes(32);
  EXPECT_EQ(first.size(), 32u);
  // Two 32-byte draws are almost never equal, so equality here would mean the source repeats
  // itself.
  EXPECT_NE(first, second);
  EXPECT_NE(first, std::string(32, '\0'));
  // Larger than one getrandom call returns at once on some kernels.
  auto large = randomBytes(1 << 20);
  ASSERT_EQ(large.size(), std::size_t{1} << 20);
  // Over 1048576 random bytes every one of the 256 byte values should turn up, and the set of char
  // counts the distinct values seen.
  std::set<char> seen(large.begin(), large.end());
  EXPECT_EQ(seen.size(), 256u);
}

TEST(RandomTest, UUIDsAreVersionFourInLowerCase) {
  // The third group must start with 4, the version. The fourth group must start with 8, 9, a or b,
  // the variant. Uppercase hex does not match.
  const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto uuid = randomUUID();
    EXPECT_TRUE(std::regex_match(uuid, shape)) << uuid;
    seen.insert(uuid);
  }
  // Any repeated UUID would leave fewer than 200 entries in the set.
  EXPECT_EQ(seen.size(), 200u);
}

// In a process of its own, getrandom is made to fail with EIO; the helper exits 0 only when
// randomBytes and randomUUID throw the "Random" error instead of handing out anything.
int failingSourceHelper() {
  // Loads the syscall number and compares it with getrandom. On a match the next statement returns
  // EIO as errno; otherwise the jump skips one statement and the call is allowed.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // The program length is the instruction count, here 4.
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  // An unprivileged process may install a seccomp filter only after setting no_new_privs. Exit
  // codes 10 and 11 mark a failed setup, kept apart from a wrong result, which exits 1.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return 10;
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) return 11;
  int failures = 0;
  try {
    randomBytes(16);
  } catch (const Error& error) {
    // randomBytes must pass EIO through as the error code, while the UUID check only asks for the
    // domain.
    if (error.domain() == kRandomErrorDomain && error.code() == EIO) ++failures;
  }
  try {
    randomUUID();
  } catch (const Error& error) {
    if (error.domain() == kRandomErrorDomain) ++failures;
  }
  return failures == 2 ? 0 : 1;
}
QUORLIN_TEST_HELPER_PROCESS(random_failing_source, failingSourceHelper);

TEST(RandomTest, FailingSourceThrowsInsteadOfZeros) {
  auto result = testing::runHelper("random_failing_source", quorlin::testing::kPatience);
  ASSERT_FALSE(result.timedOut);
  EXPECT_EQ(result.exitCode, 0) << result.err;
}

}  // namespace
}  // namespace quorlin::platform
