#include <cstdio>

int main() {
  std::puts("grellix");
  return 0;
}
