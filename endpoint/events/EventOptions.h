#pragma once

#include <atomic>
#include <cstdint>

// One option of EventOptions: written by the configuration thread, read lock-free by the
// enrichment thread, deduplication and the document sender. Relaxed atomics make those reads
// race-free; an option is read once per use and a change takes effect with the next event.
// No ordering between two options is promised.
template <class T>
class RelaxedOption {
 public:
  constexpr RelaxedOption() = default;
  RelaxedOption(const RelaxedOption&) = delete;
  RelaxedOption& operator=(const RelaxedOption&) = delete;

  T Get() const { return value_.load(std::memory_order_relaxed); }
  void Set(T value) { value_.store(value, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_{};
};

// The event options of the policy's events section (keys under inputs[0].policy.linux.), the
// one record the event pipeline consults for every event. The events configuration writes it
// from the section reader's results; everything else only reads it. Before the first
// configuration every option is false or 0, whatever defaults the section reader applies to a
// missing key (noted per option).
struct EventOptions {
  // events.session_data (reader default false): the session-data switch, the first document
  // option, of every copy of an event's KDS document.
  RelaxedOption<bool> SessionData;
  // advanced.network_events_exclude_local (false): drop network events between local addresses.
  RelaxedOption<bool> ExcludeLocalNetworkEvents;
  // advanced.events.deduplicate_network_events (true): run the TCP connection deduplication.
  RelaxedOption<bool> DeduplicateNetworkEvents;
  // advanced.events.deduplicate_network_events_below_bytes (1048576): its byte threshold.
  RelaxedOption<uint64_t> DeduplicateBelowBytes;
  // advanced.events.ancestry_in_all_events (false): network events keep their ancestry.
  RelaxedOption<bool> AncestryInAllEvents;
  // advanced.capture_command_line (false): copy the command line into events.
  RelaxedOption<bool> CaptureCommandLine;
  // File events get a SHA-256 only while this is set: the configuration sets it when
  // advanced.events.file.max_hash_size_mb is present and parses as a number while events.file
  // is on; a missing or unparsable value leaves hashing off.
  RelaxedOption<bool> MaxHashSizeSet;
  // advanced.events.file.max_hash_size_mb (0): the size limit of that hash; 0 means no limit.
  RelaxedOption<uint64_t> MaxHashSizeMb;
  // advanced.events.hash.md5, .sha1, .sha256 (false each): executable digests process events keep.
  RelaxedOption<bool> HashMd5;
  RelaxedOption<bool> HashSha1;
  RelaxedOption<bool> HashSha256;

  // Back to the state before the first configuration.
  void Reset();

  // The process-wide record, zero-initialised before main.
  static EventOptions& Global();
};
