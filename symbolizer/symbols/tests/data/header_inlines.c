#include <stdio.h>
#include <string.h>

#include "helpers.h"

struct node {
  struct node* next;
  unsigned value;
};

static unsigned walk(const struct node* n, unsigned depth) {
  if (n == NULL) return depth;
  return mix(walk(n->next, depth + 1), n->value);
}

__attribute__((noinline)) unsigned classify(const char* text) {
  unsigned h = hash_bytes(text, (unsigned)strlen(text));
  switch (h % 4) {
    case 0: return h >> 3;
    case 1: return mix(h, 7);
    case 2: return hash_bytes(text, 1);
    default: return h;
  }
}

int main(int argc, char** argv) {
  struct node c = {NULL, 3}, b = {&c, 2}, a = {&b, 1};
  unsigned total = walk(&a, 0);
  for (int i = 1; i < argc; ++i) total += classify(argv[i]);
  printf("%u\n", total);
  return 0;
}
