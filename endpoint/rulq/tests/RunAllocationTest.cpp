#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"

// The replaced operators pair malloc with free themselves; the compiler only sees free() meet
// a pointer that came from operator new.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

// ThreadSanitizer's runtime defines the global allocation operators itself, so they cannot be
// replaced there.
#if defined(__SANITIZE_THREAD__)
#define RULQ_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define RULQ_COUNT_ALLOCATIONS 0
#endif
#endif
#ifndef RULQ_COUNT_ALLOCATIONS
#define RULQ_COUNT_ALLOCATIONS 1
#endif

// Counts the heap blocks the calling thread asks for while counting is on.
namespace {
thread_local bool tCounting = false;
thread_local size_t tBlocks = 0;
}  // namespace

#if RULQ_COUNT_ALLOCATIONS
void* operator new(size_t size) {
  if (tCounting) ++tBlocks;
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return operator new(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, size_t) noexcept { std::free(block); }
void operator delete[](void* block, size_t) noexcept { std::free(block); }
#endif

namespace {

using namespace RulqLib;

// After a first event has warmed the thread's scratch space, running filters over events asks
// the heap for nothing but the match records it hands out.
TEST(RunAllocation, FiltersAllocateNothingOnceWarm) {
#if !RULQ_COUNT_ALLOCATIONS
  GTEST_SKIP() << "the allocation operators cannot be replaced under ThreadSanitizer";
#endif
  const EventSchema schema = EventSchema::Build();
  Environment environment(schema);
  for (const char* rule : {"process where process.name == \"nomatch\"",
                           "process where process.args == \"-x\" or process.pid in (1, 2, 3)",
                           "process where process.name regex \"z.*\" and process.pid > -1",
                           "file where file.path like \"/tmp/*\"",
                           // Caseless forms fold the event's texts on every run.
                           "process where process.name : \"*ZSH*\"",
                           "process where process.executable like~ \"/USR/LOCAL/*\"",
                           "process where process.name in~ (\"ZSH\", \"Dash\", \"KSH\")",
                           "process where process.args : \"ÄRG\"",
                           "process where startswith~(process.executable, \"/OPT/\") or "
                           "indexof~(process.args[2], \"ÜBER\") == 0",
                           "process where stringcontains~(process.args[2], \"zzz\") and "
                           "concat(process.name, \"-\", string(process.pid)) == \"x\""})
    ASSERT_EQ(environment.AddRule(rule, "r"), StatusCode::Success) << rule;
  auto event = MakeProcessEvent(false);
  event->SetProcessName("bash");
  // Texts past the short-string room, one of them not ASCII.
  event->SetProcessPath(FileSystemPath("/usr/bin/a-program-with-a-long-name"));
  event->SetArgs(TextList{"-c", "ls", "/tmp/Ärger-über-einen-langen-Namen.txt"});
  event->SetPid(42);
  std::shared_ptr<EventRecord> record;
  ASSERT_EQ(event->BuildEventRecord(record, false), StatusCode::Success);
  std::vector<QueryMatch> matches;
  environment.IngestEvent(record, matches);
  ASSERT_TRUE(matches.empty());
  tBlocks = 0;
  tCounting = true;
  auto probe = std::make_unique<std::string>(64, 'x');
  tCounting = false;
  ASSERT_EQ(tBlocks, 2u);  // the counter sees the string object and its buffer
  tBlocks = 0;
  tCounting = true;
  for (int i = 0; i < 100; ++i) environment.IngestEvent(record, matches);
  tCounting = false;
  EXPECT_TRUE(matches.empty());
  EXPECT_EQ(tBlocks, 0u);
}

}  // namespace
