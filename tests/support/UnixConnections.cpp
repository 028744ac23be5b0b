#include "support/UnixConnections.h"

#include <fstream>
#include <sstream>
#include <string>

namespace quorlin::testing {
namespace {

// The flag of a socket that listens (__SO_ACCEPTCON): the listener itself, not a connection.
constexpr unsigned long kAcceptsConnections = 0x10000;

}  // namespace

std::size_t acceptedConnectionsAt(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t count = 0;
  while (std::getline(table, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name)) continue;
    if (name != path.string()) continue;
    if ((std::stoul(flags, nullptr, 16) & kAcceptsConnections) == 0) ++count;
  }
  return count;
}

}  // namespace quorlin::testing
