#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

static int Work(const uint8_t* data, size_t size) {
  std::vector<int> values(size + 1);
  int sum = 0;
  std::thread worker([&] {
    for (size_t i = 0; i < size; ++i) values[i] = data[i];
  });
  worker.join();
  for (int value : values) sum += value;
  return sum;
}

#if PROBE_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Work(data, size);
  return 0;
}
#else
int main() {
  const uint8_t data[] = {1, 2, 3};
  return Work(data, sizeof data) == 6 ? 0 : 1;
}
#endif
