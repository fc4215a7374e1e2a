#include <gtest/gtest.h>
#include <msgpack.h>

#include <thread>
#include <vector>

#include "Value.h"

namespace {

int Collect(void* data, const char* bytes, size_t length) {
  static_cast<std::string*>(data)->append(bytes, length);
  return 0;
}

}  // namespace

// A finished document is read by several threads at once without a lock: no reading operation
// may change it (a ThreadSanitizer build shows any that does).
TEST(ConcurrentRead, FinishedDocumentsNeedNoLock) {
  Value::Map doc;
  ASSERT_EQ(doc.ParseJson(R"({"a":{"b":[{"c":"borrowed text of some length"}],"e":{}},)"
                          R"("n":5,"s":"12","l":["x","y"]})"),
            0);
  doc.Set("clone", doc.Clone());
  const std::string expected = doc.ToJson();
  std::vector<std::thread> readers;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string text;
        uint64_t n = 0;
        Value::Map sub;
        Value::Map empty;
        std::string packed;
        msgpack_packer packer;
        msgpack_packer_init(&packer, &packed, Collect);
        bool ok = doc.GetAtPath("a.b[0].c", text) == 0 && text == "borrowed text of some length" &&
                  doc.GetAtPath("s", n) == 0 && n == 12 && doc.GetMap("a", sub) == 0 &&
                  sub.GetMap("e", empty) == 0 && empty.IsEmpty() &&
                  doc.GetAtPath("clone.a.b[0].c", text) == 0 && doc.ToJson() == expected &&
                  doc.Pack(&packer) == 0 && doc.Compare(doc) == 0 && doc.ByteSize() > 0;
        if (!ok) ++failures[t];
      }
    });
  }
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}
