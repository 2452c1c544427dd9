#include <cstdio>

int main() {
  std::puts("Cuebolt 1.7.0");
  return 0;
}
