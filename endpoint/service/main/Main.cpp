#include <cstdio>
#include <cstring>

#include "StatusCode.h"

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "version") == 0) {
    std::printf("version: %s\n", NORVANE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "usage: norvane-endpoint version\n");
  return -StatusCode::CommandIsInvalid;
}
