#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "EventRecord.h"
#include "EventSchema.h"
#include "MemoryTracker.h"
#include "RuleIndex.h"
#include "RuleTime.h"
#include "Stopwatch.h"
#include "VM_Filter.h"

namespace RulqLib {

namespace VM {
class Sequencer;
}
namespace Ast {
class Sequence;
}

// The compiled rules of one rule set, run over every event. Used by one thread at a time.
class Environment {
 public:
  static constexpr uint64_t kMemoryTarget = 20ull << 20;
  static constexpr uint64_t kMemorySlack = 5ull << 20;

  // useIndex false runs every rule on every event (the plain form the index must agree with).
  explicit Environment(const EventSchema& schemaIn, bool useIndex = true,
                       uint64_t memoryTargetIn = kMemoryTarget,
                       uint64_t memorySlackIn = kMemorySlack);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  // Parses, analyses and compiles one rule; a failure leaves the environment as it was.
  StatusCode AddRule(const std::string& queryText, const std::string& ruleId);
  // One record per matching rule, in rule order; a rule that fails on the event is skipped.
  void IngestEvent(const std::shared_ptr<const EventRecord>& event,
                   std::vector<QueryMatch>& matches);
  // The same, with the whole record asked for only when a rule is to run on the event; the
  // index finds the candidates on the source's probe of the paths it reads.
  void IngestEvent(RecordSource& source, std::vector<QueryMatch>& matches);

  struct Rule {
    std::unique_ptr<Mem::Tracker> tracker;
    std::string ruleId;
    std::shared_ptr<CompiledQuery> query;
    uint64_t baseline = 0;
    uint64_t kinds = 0;       // the kinds of event the rule tests
    bool everyEvent = false;  // it watches ancestry, so it sees every event
    VM::Sequencer* sequence = nullptr;
    // Indexed: a filter by its condition, a sequence by its first term while it holds nothing.
    bool keyed = false;
    // A keyed sequence every term of which (and its until term) has a key too: while it holds
    // partial matches only an event carrying one of those keys can change it beyond ageing.
    bool termsKeyed = false;
  };

  const Mem::Tracker& RootTracker() const { return *rootTracker_; }
  const std::vector<Rule>& Rules() const { return rules_; }
  const TimingStats& Stats() const { return stats_; }
  // Appends every rule's identifier and its evaluation time so far, in rule order.
  void GetRuleTimes(std::vector<RuleTime>& out) const;
  uint64_t PruneRounds() const { return pruneRounds_; }

 private:
  // The rules run on every event of a kind, and the windowed sequences it only ages (an event
  // of a kind no term tests closes the windows it is past, and does nothing else).
  struct KindRun {
    uint64_t kind = 0;
    std::vector<uint32_t> run;
    std::vector<uint32_t> age;
  };
  const KindRun& RunFor(uint64_t kind);
  void BoundMemory();
  void Ingest(RecordSource& source, std::vector<QueryMatch>& matches, bool writesOnDemand);
  // Ages what the event's kind and time close and lists in selected_ the rules to run on it.
  void Select(const EventRecord& event);
  // After the selected rules ran: the indexed sequences that now hold partial matches.
  void UpdateBusy();
  static void TermKeys(const Ast::Sequence& sequence, std::vector<IndexKey>& out);
  void EndIngest(const TimingStats& before);
  void Age(const Rule& rule, const EventRecord& event);
  void RunRule(Rule& rule, const std::shared_ptr<const EventRecord>& event,
               std::vector<QueryMatch>& matches);

  std::unique_ptr<Mem::Tracker> rootTracker_;
  EventSchema schema_;
  std::vector<Rule> rules_;
  TimingStats stats_;
  uint64_t ingestCount_ = 0;
  uint64_t memoryTarget_;
  uint64_t memorySlack_;
  uint64_t baselineTotal_ = 0;
  uint64_t pruneRounds_ = 0;
  uint64_t unprunedFloor_ = 0;  // what the last round could not give back
  bool useIndex_;
  RuleIndex index_;
  RuleIndex termIndex_;  // the keys of the later terms of the termsKeyed sequences
  std::vector<uint32_t> termHits_;
  std::shared_ptr<const ElementPaths> indexPaths_ = std::make_shared<const ElementPaths>();
  std::vector<uint32_t> alwaysRun_;  // rules without an index key, in rule order
  std::vector<KindRun> kindRuns_;    // built from alwaysRun_ as kinds are met
  std::vector<uint32_t> candidates_;
  std::vector<uint32_t> selected_;
  std::vector<uint32_t> busy_;  // indexed sequences holding partial matches, in rule order
  std::vector<uint32_t> stillBusy_;
};

}  // namespace RulqLib
