#include <cstdio>

int main() {
  std::fprintf(stderr, "frame-symbolizer: the service is not built yet\n");
  return 1;
}
