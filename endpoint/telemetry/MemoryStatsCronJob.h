#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Heap profiling switched on and off at run time (each SIGUSR1 flips it at the next run, and
// switching it off writes a profile dump), and the allocator's statistics in the log about
// twice a day. Without jemalloc in the process every allocator call fails and is logged.
namespace MemoryStatsCronJob {

constexpr uint32_t kPeriodSeconds = 20;
constexpr uint64_t kRunsBetweenStats = 2160;
constexpr size_t kStatsBytes = 4096;

// The allocator's controls; the defaults are jemalloc's when the process has it.
struct Allocator {
  int (*mallctl)(const char* name, void* old, size_t* oldLength, void* value,
                 size_t length) = nullptr;
  void (*statsPrint)(void (*write)(void* context, const char* text), void* context,
                     const char* options) = nullptr;
};
void SetAllocator(const Allocator& allocator);
void ResetAllocator();

// Dumps go to files named after this prefix, created owner-only before the allocator writes.
void SetDumpPrefix(const std::string& prefix);

// The Cron job; the context is the std::atomic<uint8_t> that the signal handler sets.
void Run(void* toggle);
// The allocator's statistics text, cut at 4,095 bytes.
std::string CollectStats();
// The statistics line; 0.
int32_t PrintStats();
// At shutdown: a last dump while profiling is on.
void DumpIfActive();

// Appends a piece of the statistics text as long as fewer than 4,095 bytes are held.
void AppendPiece(std::string& held, const char* piece);

void ResetForTests();

}  // namespace MemoryStatsCronJob
