#include <stdio.h>
#include <stdlib.h>

static inline __attribute__((always_inline)) int square(int x) { return x * x; }

static inline __attribute__((always_inline)) int sum_squares(int n) {
  int s = 0;
  for (int i = 0; i < n; ++i) {
    s += square(i + n);
  }
  return s;
}

__attribute__((noinline)) int work(int n) {
  if (n > 100) {
    return sum_squares(n / 2) - square(n);
  }
  return sum_squares(n) + square(n);
}

int main(int argc, char** argv) {
  int n = argc > 1 ? atoi(argv[1]) : 7;
  printf("%d\n", work(n));
  return 0;
}
