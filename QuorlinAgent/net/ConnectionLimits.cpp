#include "QuorlinAgent/net/ConnectionLimits.h"

#include <sys/resource.h>

#include <algorithm>

namespace quorlin::net {

// A quarter of the descriptors the process may open, so that what leaves holds no more than that
// and the rest stays for new clients, the database and the other listener.
std::size_t ConnectionLimits::departedDescriptors() const {
  if (maxDepartedDescriptors) return *maxDepartedDescriptors;
  constexpr std::size_t kMost = 1024;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) return kMost;
  return std::min<std::size_t>(kMost, static_cast<std::size_t>(files.rlim_cur) / 4);
}

}  // namespace quorlin::net
