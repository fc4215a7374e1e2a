// Offsets and function shapes from BTF: a small hand-built type set for the resolution rules, and
// the running kernel's BTF for the dotted-name table.
#include "plexon_btf.h"

#include <bpf/btf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

class BtfFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    btf_ = btf__new_empty();
    ASSERT_NE(btf_, nullptr);
    int i32 = btf__add_int(btf_, "int", 4, BTF_INT_SIGNED);
    int u64 = btf__add_int(btf_, "u64", 8, 0);
    // struct inner { int a; int b; };
    int inner = btf__add_struct(btf_, "inner", 8);
    btf__add_field(btf_, "a", i32, 0, 0);
    btf__add_field(btf_, "b", i32, 32, 0);
    int cinner = btf__add_const(btf_, inner);
    // struct outer { u64 x; union { int u1; u64 u2; }; const struct inner in; int bits:3; };
    int anon = btf__add_union(btf_, nullptr, 8);
    btf__add_field(btf_, "u1", i32, 0, 0);
    btf__add_field(btf_, "u2", u64, 0, 0);
    btf__add_struct(btf_, "outer", 32);
    btf__add_field(btf_, "x", u64, 0, 0);
    btf__add_field(btf_, nullptr, anon, 64, 0);
    btf__add_field(btf_, "in", cinner, 128, 0);
    btf__add_field(btf_, "bits", i32, 192, 3);
    // union only_union { int v; };
    btf__add_union(btf_, "only_union", 4);
    btf__add_field(btf_, "v", i32, 0, 0);
    // enum pid_type { PIDTYPE_PID, PIDTYPE_TGID, PIDTYPE_PGID };
    btf__add_enum(btf_, "pid_type", 4);
    btf__add_enum_value(btf_, "PIDTYPE_PID", 0);
    btf__add_enum_value(btf_, "PIDTYPE_TGID", 1);
    btf__add_enum_value(btf_, "PIDTYPE_PGID", 2);
    // int vfs_unlink(struct outer *dir, struct inner *dentry, int flags);
    int pouter = btf__add_ptr(btf_, btf__find_by_name_kind(btf_, "outer", BTF_KIND_STRUCT));
    int pinner = btf__add_ptr(btf_, inner);
    int proto = btf__add_func_proto(btf_, i32);
    btf__add_func_param(btf_, "dir", pouter);
    btf__add_func_param(btf_, "dentry", pinner);
    btf__add_func_param(btf_, "flags", i32);
    btf__add_func(btf_, "vfs_unlink", BTF_FUNC_GLOBAL, proto);
    // struct inode_operations { int (*atomic_open)(int, int, int, int, int, int); };
    int op = btf__add_func_proto(btf_, i32);
    for (int k = 0; k < 6; k++)
      btf__add_func_param(btf_, "", i32);
    int pop = btf__add_ptr(btf_, op);
    btf__add_struct(btf_, "inode_operations", 8);
    btf__add_field(btf_, "atomic_open", pop, 0, 0);
  }
  void TearDown() override { btf__free(btf_); }

  btf *btf_ = nullptr;
};

TEST_F(BtfFixture, MemberPathsResolveToByteOffsets) {
  const std::pair<const char *, long> cases[] = {
      {"outer.x", 0},      {"outer.u2", 8},       {"..outer.u1", 8}, {"outer.in.b", 20},
      {"outer.in", 16},    {"only_union.v", 0},   {"outer.bits", -1}, {"outer.missing", -1},
      {"outer.x.deeper", -1}, {"nothing.x", -1},
  };
  for (auto [name, off] : cases)
    EXPECT_EQ(btf_root_offset(btf_, name, 0), off) << name;
  EXPECT_EQ(btf_root_offset(btf_, std::string(1100, 'a').c_str(), 0), -1);
}

TEST_F(BtfFixture, FunctionShapes) {
  EXPECT_EQ(btf_number_of_params(btf_, "vfs_unlink"), 3);
  EXPECT_EQ(btf_number_of_params(btf_, "vfs_rename"), -1);
  EXPECT_EQ(btf_index_of_param(btf_, "vfs_unlink", "dentry"), 1);
  EXPECT_EQ(btf_index_of_param(btf_, "vfs_unlink", "rd"), -1);
  EXPECT_EQ(btf_index_of_param(btf_, "vfs_rename", "rd"), -1);
  EXPECT_EQ(btf_number_of_params_of_ptr(btf_, "inode_operations", "atomic_open"), 6);
  EXPECT_EQ(btf_number_of_params_of_ptr(btf_, "outer", "x"), -1);
}

TEST_F(BtfFixture, TableRefusesTypesThatMissMostNames) {
  errno = 0;
  EXPECT_EQ(plexon_btf_from(btf_, nullptr), nullptr);
  EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(KernelBtf, DottedTableOfTheRunningKernel) {
  if (access("/sys/kernel/btf/vmlinux", R_OK) != 0)
    GTEST_SKIP() << "the kernel has no BTF";
  plexon_btf *t = plexon_btf_open2(nullptr, nullptr);
  ASSERT_NE(t, nullptr) << strerror(errno);
  EXPECT_STREQ(t->name, "sys");
  EXPECT_EQ(plexon_btf_lookup(t, "pid_type.PIDTYPE_PGID"), 2);
  EXPECT_EQ(plexon_btf_lookup(t, "pid_type.PIDTYPE_SID"), 3);
  EXPECT_EQ(plexon_btf_lookup(t, "no_such.name"), -1);
  EXPECT_GE(plexon_btf_lookup(t, "task_struct.comm"), 0);
  EXPECT_NE(plexon_btf_lookup(t, "signal_struct.pids") >= 0,
            plexon_btf_lookup(t, "task_struct.pids") >= 0)
      << "kernels have one of the two";

  btf *k = btf__load_vmlinux_btf();
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(plexon_btf_lookup(t, "net_namespace.proc_inum"),
            btf_root_offset(k, "net_namespace.proc_inum", 1));
  EXPECT_GE(btf_root_offset(k, "net_namespace.proc_inum", 1), 0)
      << "resolved through one of its alternatives";
  btf__free(k);
  plexon_btf_free(t);
}

}  // namespace
