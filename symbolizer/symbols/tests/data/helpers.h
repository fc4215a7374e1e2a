#pragma once

static inline unsigned mix(unsigned h, unsigned v) {
  h ^= v;
  h *= 16777619u;
  return h;
}

static inline unsigned hash_bytes(const char* s, unsigned n) {
  unsigned h = 2166136261u;
  for (unsigned i = 0; i < n; ++i) {
    h = mix(h, (unsigned char)s[i]);
  }
  return h;
}
