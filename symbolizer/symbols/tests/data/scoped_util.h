#pragma once

namespace geo {

struct Acc {
  unsigned total = 0;
  __attribute__((always_inline)) inline void add(unsigned v) {
    total = total * 31u + v;
  }
  unsigned mixed(unsigned v);
};

template <typename T>
__attribute__((always_inline)) inline T twice(T v) {
  return v + v;
}

}  // namespace geo
