// Scopes, a template and inlined calls from a header included by a relative name.
#include "scoped_util.h"

namespace geo {

unsigned Acc::mixed(unsigned v) {
  add(v);
  add(twice(v));
  return total;
}

namespace {

__attribute__((noinline)) unsigned fold(const char* s) {
  Acc a;
  for (; *s; ++s) a.add(static_cast<unsigned char>(*s));
  return a.mixed(twice(3u));
}

}  // namespace

__attribute__((noinline)) unsigned foldAll(int count, char** words) {
  unsigned sum = 0;
  for (int i = 0; i < count; ++i) sum += twice(fold(words[i]));
  return sum;
}

}  // namespace geo

int main(int argc, char** argv) { return static_cast<int>(geo::foldAll(argc, argv) & 0x7f); }
