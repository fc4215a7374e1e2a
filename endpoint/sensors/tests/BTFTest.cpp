#include "BTF.h"

#include <bpf/btf.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/LogCapture.h"

namespace {

struct BtfFree {
  void operator()(struct btf* btf) const { btf__free(btf); }
};
using BtfPtr = std::unique_ptr<struct btf, BtfFree>;

// struct inner { int x; int y; };
// struct outer { int a; char b; ...; struct inner in at 16; struct { int z; } at 32; int i; };
// struct bits  { unsigned flag:3; unsigned after at bit 8; struct inner in at bit 32; };
// struct odd   { int a:4; int b:4; } without the kind flag: b's offset is plain bits, 4
BtfPtr Fixture() {
  BtfPtr btf(btf__new_empty());
  const int i32 = btf__add_int(btf.get(), "int", 4, BTF_INT_SIGNED);
  const int u8 = btf__add_int(btf.get(), "char", 1, 0);
  const int inner = btf__add_struct(btf.get(), "inner", 8);
  btf__add_field(btf.get(), "x", i32, 0, 0);
  btf__add_field(btf.get(), "y", i32, 32, 0);
  const int anon = btf__add_struct(btf.get(), nullptr, 4);
  btf__add_field(btf.get(), "z", i32, 0, 0);
  const int alias = btf__add_typedef(btf.get(), "inner_t", inner);
  btf__add_struct(btf.get(), "outer", 48);
  btf__add_field(btf.get(), "a", i32, 0, 0);
  btf__add_field(btf.get(), "b", u8, 32, 0);
  btf__add_field(btf.get(), "in", inner, 128, 0);
  btf__add_field(btf.get(), nullptr, anon, 256, 0);
  btf__add_field(btf.get(), "aliased", alias, 320, 0);
  btf__add_struct(btf.get(), "bits", 12);
  btf__add_field(btf.get(), "flag", i32, 0, 3);
  btf__add_field(btf.get(), "after", i32, 8, 0);
  btf__add_field(btf.get(), "in", inner, 32, 0);
  const int odd = btf__add_struct(btf.get(), "odd", 4);
  btf__add_field(btf.get(), "a", i32, 0, 0);
  btf__add_field(btf.get(), "b", i32, 8, 0);
  // The writer places unflagged members on whole bytes only; older kernels' BTF does not.
  auto* type = const_cast<struct btf_type*>(btf__type_by_id(btf.get(), static_cast<uint32_t>(odd)));
  btf_members(type)[1].offset = 4;
  return btf;
}

TEST(BTFTest, MemberOffsetsOfNestedStructures) {
  BtfPtr btf = Fixture();
  ASSERT_TRUE(btf);
  struct Case {
    std::string path;
    int64_t offset;
  } cases[] = {
      {"outer", 0},
      {"outer.b", 4},
      {"outer.in.y", 20},
      {"outer.(anon).z", 32},
      {"bits.after", 1},
      {"bits.in.y", 8},
      {"outer.missing", -1},
      {"missing", -1},
      {"outer.a.x", -1},          // a is no struct
      {"outer.aliased.x", -1},    // typedefs are not followed
      {"bits.flag", -1},          // a bit-field
      {"outer." + std::string(1020, 'a'), -1},
      {"", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BTF::MemberOffset(btf.get(), c.path), c.offset) << c.path.substr(0, 40);
  }
  EXPECT_EQ(BTF::MemberOffset(nullptr, "outer"), -1);
}

TEST(BTFTest, AnOffsetInsideAByteIsRefusedWithAMessage) {
  BtfPtr btf = Fixture();
  LogCapture log({LogError});
  EXPECT_EQ(BTF::MemberOffset(btf.get(), "odd.b"), -1);
  EXPECT_EQ(log.Count("bit offset not multiple of 8"), 1u);
  EXPECT_EQ(BTF::MemberOffset(btf.get(), "odd.a"), 0);
  EXPECT_EQ(log.Count("bit offset not multiple of 8"), 1u);
}

TEST(BTFTest, TheRunningKernelsTaskStruct) {
  BtfPtr btf(btf__load_vmlinux_btf());
  if (!btf) GTEST_SKIP() << "no kernel BTF readable here";
  EXPECT_EQ(BTF::MemberOffset(btf.get(), "task_struct"), 0);
  EXPECT_GT(BTF::MemberOffset(btf.get(), "task_struct.pid"), 0);
  EXPECT_EQ(BTF::MemberOffset(btf.get(), "task_struct.no_such_member"), -1);
}

}  // namespace
