#include <cstdio>

int main() {
  std::puts("QuorlinAgent");
  return 0;
}
