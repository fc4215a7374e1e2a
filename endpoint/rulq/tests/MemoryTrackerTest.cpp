#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "MemoryTracker.h"
#include "VM_Expression.h"
#include "VM_Filter.h"

namespace {

using namespace RulqLib;
using Mem::TrackedAllocator;
using Mem::TrackedVector;
using Mem::Tracker;

TEST(MemoryTracker, ChargesReachTheRootAndReturn) {
  Tracker root;
  Tracker rule(&root);
  {
    TrackedVector<VM::Instruction> code{TrackedAllocator<VM::Instruction>(&rule)};
    code.reserve(10);
    EXPECT_EQ(rule.bytes, 10 * sizeof(VM::Instruction));
    EXPECT_EQ(rule.allocations, 1);
    EXPECT_EQ(root.bytes, rule.bytes);
    EXPECT_EQ(root.allocations, 1);
    code.resize(10);
    code.push_back({});  // growth: the new block is charged, the old one returned
    EXPECT_EQ(rule.bytes, code.capacity() * sizeof(VM::Instruction));
    EXPECT_EQ(rule.allocations, 1);
  }
  EXPECT_EQ(rule.bytes, 0u);
  EXPECT_EQ(root.allocations, 0);

  TrackedVector<uint64_t> untracked{TrackedAllocator<uint64_t>(nullptr)};
  untracked.resize(100);
  EXPECT_EQ(root.bytes, 0u);
}

TEST(MemoryTracker, StringsChargeOnlyTheirHeapBuffer) {
  Tracker tracker;
  {
    Mem::TrackedString small("abc", TrackedAllocator<char>(&tracker));
    EXPECT_EQ(tracker.bytes, 0u);
    Mem::TrackedString large(std::string(100, 'x').c_str(), TrackedAllocator<char>(&tracker));
    EXPECT_EQ(tracker.bytes, large.capacity() + 1);
    EXPECT_EQ(tracker.allocations, 1);
  }
  EXPECT_EQ(tracker.bytes, 0u);
}

// A container keeps its tracker: moving into one built with another tracker copies the
// elements into a block of the destination's and leaves the source's charge until it goes.
TEST(MemoryTracker, MovesKeepEachContainersTracker) {
  Tracker a;
  Tracker b;
  TrackedVector<uint64_t> source{TrackedAllocator<uint64_t>(&a)};
  source.assign(8, 1);
  TrackedVector<uint64_t> destination{TrackedAllocator<uint64_t>(&b)};
  destination = std::move(source);
  EXPECT_EQ(destination.size(), 8u);
  EXPECT_EQ(b.bytes, destination.capacity() * sizeof(uint64_t));
  EXPECT_EQ(a.bytes, 8 * sizeof(uint64_t));
  source.clear();
  source.shrink_to_fit();
  EXPECT_EQ(a.bytes, 0u);

  TrackedVector<uint64_t> same{TrackedAllocator<uint64_t>(&b)};
  const uint64_t before = b.bytes;
  same = std::move(destination);  // same tracker: the block changes hands
  EXPECT_EQ(b.bytes, before);
  EXPECT_EQ(b.allocations, 1);
}

TEST(MemoryTracker, ProgramsAndFiltersAreChargedWhole) {
  Tracker root;
  Tracker rule(&root);
  {
    auto filter = std::allocate_shared<VM::CompiledFilter>(TrackedAllocator<void*>(&rule), &rule);
    const uint64_t shell = rule.bytes;
    EXPECT_GE(shell, sizeof(VM::CompiledFilter));
    uint16_t index = 0;
    ASSERT_EQ(filter->program.InternString(std::string(64, 'k'), index), StatusCode::Success);
    ASSERT_EQ(filter->program.AddNumeric(5, index), StatusCode::Success);
    filter->program.Emit(VM::Opcode::PushNull);
    EXPECT_GT(rule.bytes, shell);
    EXPECT_EQ(root.bytes, rule.bytes);

    // A program built elsewhere and moved in keeps its lists on its own (here: no) tracker.
    VM::Expression other(&rule);
    other.Emit(VM::Opcode::PushNull);
    const uint64_t withOther = rule.bytes;
    filter->program = std::move(other);
    EXPECT_LE(rule.bytes, withOther);
    EXPECT_EQ(filter->program.instructions.size(), 1u);
  }
  EXPECT_EQ(rule.bytes, 0u);
  EXPECT_EQ(root.allocations, 0);
}

}  // namespace
