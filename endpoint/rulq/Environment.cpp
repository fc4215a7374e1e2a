#include "Environment.h"

#include <algorithm>

#include "Ast_Query.h"
#include "Log.h"
#include "Parser.h"
#include "PlatformTime.h"
#include "VM_Sequencer.h"

namespace RulqLib {

Environment::Environment(const EventSchema& schemaIn, bool useIndex, uint64_t memoryTargetIn,
                         uint64_t memorySlackIn)
    : rootTracker_(std::make_unique<Mem::Tracker>()),
      schema_(schemaIn),
      memoryTarget_(memoryTargetIn),
      memorySlack_(memorySlackIn),
      useIndex_(useIndex) {}

// Each query goes before the tracker it is charged to.
Environment::~Environment() {
  for (Rule& rule : rules_) {
    rule.query.reset();
    rule.tracker.reset();
  }
}

StatusCode Environment::AddRule(const std::string& queryText, const std::string& ruleId) {
  Rule rule{std::make_unique<Mem::Tracker>(rootTracker_.get()), ruleId, nullptr, 0};
  std::shared_ptr<Ast::Query> query;
  StatusCode status = Parser::ParseQuery(queryText.c_str(), query);
  if (status == StatusCode::Success) status = query->Analyze(schema_);
  IndexKey key;
  bool keyed = false;
  std::vector<IndexKey> termKeys;
  if (status == StatusCode::Success && useIndex_) {
    if (const auto* filter = dynamic_cast<const Ast::EventFilter*>(query.get()))
      keyed = FindIndexKey(*filter, key);
    else if (const auto* sequence = dynamic_cast<const Ast::Sequence*>(query.get())) {
      keyed = !sequence->terms.empty() && sequence->terms[0]->filter &&
              FindIndexKey(*sequence->terms[0]->filter, key);
      if (keyed) TermKeys(*sequence, termKeys);
    }
  }
  if (status == StatusCode::Success) status = query->Compile(rule.tracker.get(), rule.query);
  query.reset();
  if (status != StatusCode::Success) {
    rule.query.reset();
    NV_TRACE_CLEANUP(status);
    return status;
  }
  // Ancestry checkers must see every event, so their rules are never skipped.
  if (const auto* compiled = dynamic_cast<const VM::CompiledFilter*>(rule.query.get())) {
    rule.kinds = compiled->eventKindMask;
    rule.everyEvent = !compiled->program.ancestryCheckers.empty();
  } else if (auto* sequence = dynamic_cast<VM::Sequencer*>(rule.query.get())) {
    rule.kinds = sequence->EventKinds();
    rule.everyEvent = sequence->WatchesAncestry();
    rule.sequence = sequence;
  } else {
    rule.everyEvent = true;
  }
  rule.keyed = keyed && !rule.everyEvent;
  keyed = rule.keyed;
  kindRuns_.clear();
  rule.baseline = rule.tracker->bytes;
  baselineTotal_ += rule.baseline;
  const auto position = static_cast<uint32_t>(rules_.size());
  rules_.push_back(std::move(rule));
  if (keyed) {
    index_.Add(key, position);
    rules_.back().termsKeyed = rules_.back().sequence != nullptr && !termKeys.empty();
    for (const IndexKey& termKey : termKeys) termIndex_.Add(termKey, position);
    ElementPaths paths = index_.Paths();
    for (std::vector<std::string>& path : termIndex_.Paths())
      if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
    indexPaths_ = std::make_shared<const ElementPaths>(std::move(paths));
  } else
    alwaysRun_.push_back(position);
  return StatusCode::Success;
}

namespace {

// A record already written in full is its own probe.
class WrittenRecord : public RecordSource {
 public:
  explicit WrittenRecord(const std::shared_ptr<const EventRecord>& event) : event_(event) {}
  const EventRecord* Probe(const std::shared_ptr<const ElementPaths>&) override {
    return event_.get();
  }
  std::shared_ptr<const EventRecord> Full() override { return event_; }

 private:
  const std::shared_ptr<const EventRecord>& event_;
};

}  // namespace

void Environment::IngestEvent(const std::shared_ptr<const EventRecord>& event,
                              std::vector<QueryMatch>& matches) {
  WrittenRecord source(event);
  Ingest(source, matches, false);
}

void Environment::IngestEvent(RecordSource& source, std::vector<QueryMatch>& matches) {
  Ingest(source, matches, true);
}

void Environment::Ingest(RecordSource& source, std::vector<QueryMatch>& matches,
                         bool writesOnDemand) {
  matches.clear();
  const TimingStats before = stats_;
  stats_.start = PlatformTime::GetMonotonicNs();
  const EventRecord* probe = useIndex_ ? source.Probe(indexPaths_) : nullptr;
  // Writing the whole record is the caller's work, not the rules': its time is left out.
  const auto full = [this, &source, writesOnDemand] {
    if (!writesOnDemand) return source.Full();
    const uint64_t asked = PlatformTime::GetMonotonicNs();
    const std::shared_ptr<const EventRecord> event = source.Full();
    stats_.start += PlatformTime::GetMonotonicNs() - asked;
    return event;
  };
  if (probe == nullptr) {
    const std::shared_ptr<const EventRecord> event = full();
    for (Rule& rule : rules_) RunRule(rule, event, matches);
  } else {
    Select(*probe);
    if (!selected_.empty()) {
      const std::shared_ptr<const EventRecord> event = full();
      for (uint32_t position : selected_) RunRule(rules_[position], event, matches);
    }
    UpdateBusy();
  }
  EndIngest(before);
}

// The keys of the terms after the first (whose key the index holds) and of the until term, or
// none when one of them has no key. A term that can read an earlier term's event (through an
// alias) is not keyed by what it reads.
void Environment::TermKeys(const Ast::Sequence& sequence, std::vector<IndexKey>& out) {
  out.clear();
  for (const auto& term : sequence.terms)
    if (!term || !term->alias.empty()) return;
  std::vector<const Ast::SequenceTerm*> all;
  for (size_t i = 1; i < sequence.terms.size(); ++i) all.push_back(sequence.terms[i].get());
  if (sequence.until) all.push_back(sequence.until.get());
  if (all.empty()) return;
  for (const Ast::SequenceTerm* term : all) {
    IndexKey key;
    if (!term->filter || !FindIndexKey(*term->filter, key)) {
      out.clear();
      return;
    }
    out.push_back(std::move(key));
  }
}

void Environment::Select(const EventRecord& event) {
  // A rule of other kinds would answer no without changing; a windowed sequence still ages.
  const uint64_t kind = event.kindMask;
  const KindRun& run = RunFor(kind);
  for (uint32_t position : run.age) Age(rules_[position], event);
  candidates_.clear();
  if (!index_.Empty()) index_.Collect(event, candidates_);
  candidates_.erase(std::remove_if(candidates_.begin(), candidates_.end(),
                                   [&](uint32_t p) { return (rules_[p].kinds & kind) == 0; }),
                    candidates_.end());
  // A busy sequence whose first term the event carries is a candidate already; its other terms
  // are looked up apart.
  std::sort(candidates_.begin(), candidates_.end());
  const size_t keyed = candidates_.size();
  termHits_.clear();
  if (!busy_.empty() && !termIndex_.Empty()) {
    termIndex_.Collect(event, termHits_);
    std::sort(termHits_.begin(), termHits_.end());
  }
  for (uint32_t position : busy_) {
    const Rule& rule = rules_[position];
    if ((rule.kinds & kind) != 0 &&
        (!rule.termsKeyed ||
         std::binary_search(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(keyed), position) ||
         std::binary_search(termHits_.begin(), termHits_.end(), position)))
      candidates_.push_back(position);
    else
      Age(rule, event);
  }
  std::sort(candidates_.begin(), candidates_.end());
  candidates_.erase(std::unique(candidates_.begin(), candidates_.end()), candidates_.end());
  selected_.clear();
  std::merge(run.run.begin(), run.run.end(), candidates_.begin(), candidates_.end(),
             std::back_inserter(selected_));
}

void Environment::UpdateBusy() {
  // A sequence that pruning empties later stays listed and runs once more to no effect.
  stillBusy_.clear();
  for (uint32_t position : busy_)
    if (!rules_[position].sequence->Idle()) stillBusy_.push_back(position);
  for (uint32_t position : candidates_) {
    const Rule& rule = rules_[position];
    if (rule.sequence != nullptr && !rule.sequence->Idle()) stillBusy_.push_back(position);
  }
  std::sort(stillBusy_.begin(), stillBusy_.end());
  stillBusy_.erase(std::unique(stillBusy_.begin(), stillBusy_.end()), stillBusy_.end());
  busy_.swap(stillBusy_);
}

void Environment::EndIngest(const TimingStats& before) {
  if (ingestCount_ % 4096 == 0 && Log::IsEnabled(LogDebug)) {
    const double total = static_cast<double>(before.total) * 1e-9;
    const double avg = before.count == 0 ? 0.0 : total / static_cast<double>(before.count);
    NV_LOG(LogDebug,
           "Rulq timing information: avg=%f, count=%lu, min=%f, max=%f, rate=%f, total=%f", avg,
           static_cast<unsigned long>(before.count), static_cast<double>(before.minimum) * 1e-9,
           static_cast<double>(before.maximum) * 1e-9, avg == 0.0 ? 0.0 : 1.0 / avg, total);
  }
  ++ingestCount_;
  BoundMemory();
  stats_.Stop();
}

void Environment::GetRuleTimes(std::vector<RuleTime>& out) const {
  out.reserve(out.size() + rules_.size());
  for (const Rule& rule : rules_) {
    out.push_back({rule.ruleId, rule.query ? rule.query->EvaluationNs() : 0});
  }
}

const Environment::KindRun& Environment::RunFor(uint64_t kind) {
  for (const KindRun& known : kindRuns_)
    if (known.kind == kind) return known;
  KindRun& made = kindRuns_.emplace_back();
  made.kind = kind;
  for (uint32_t position : alwaysRun_) {
    const Rule& rule = rules_[position];
    if (rule.everyEvent || (rule.kinds & kind) != 0)
      made.run.push_back(position);
    else if (rule.sequence != nullptr && rule.sequence->maxspan != 0)
      made.age.push_back(position);
  }
  return made;
}

void Environment::Age(const Rule& rule, const EventRecord& event) {
  if (rule.sequence != nullptr) rule.sequence->ExpireBefore(event.time);
}

void Environment::RunRule(Rule& rule, const std::shared_ptr<const EventRecord>& event,
                          std::vector<QueryMatch>& matches) {
  bool matched = false;
  QueryMatch match;
  const StatusCode status = rule.query->ProcessEvent(event, matched, match);
  if (status != StatusCode::Success) {
    NV_LOG(LogTrace, "Failed to ingest event for rule id: %s, error: %s (%d)",
           rule.ruleId.c_str(), StatusCode::GetName(status), static_cast<int>(status));
    return;
  }
  if (!matched) return;
  match.ruleId = rule.ruleId;
  matches.push_back(std::move(match));
}

// Above the high-water mark the rules that grew most give back run-time state first. While no
// rule holds more than it did when compiled, nothing can be given back and no round is run;
// after a round that could not reach the target (state that is never pruned, such as process
// sets), the next one waits until the total has grown by the slack again.
void Environment::BoundMemory() {
  const uint64_t before = rootTracker_->bytes;
  if (before < memoryTarget_ + memorySlack_) {
    unprunedFloor_ = 0;
    return;
  }
  if (before <= baselineTotal_ || before < unprunedFloor_ + memorySlack_) return;
  ++pruneRounds_;
  auto growth = [](const Rule& rule) {
    return rule.tracker->bytes > rule.baseline ? rule.tracker->bytes - rule.baseline : 0;
  };
  std::vector<Rule*> order;
  order.reserve(rules_.size());
  for (Rule& rule : rules_) order.push_back(&rule);
  std::sort(order.begin(), order.end(),
            [&](const Rule* a, const Rule* b) { return growth(*a) > growth(*b); });
  const Mem::Tracker& root = *rootTracker_;
  const uint64_t target = memoryTarget_;
  const std::function<bool()> stop = [&root, target] { return root.bytes < target; };
  for (Rule* rule : order) {
    if (stop()) break;
    rule->query->Prune(stop);
  }
  const uint64_t after = rootTracker_->bytes;
  unprunedFloor_ = after >= memoryTarget_ ? after : 0;
  if (before > after)
    NV_LOG(LogDebug, "Memory usage shrunk from %.3lf MB to %.3lf MB",
           static_cast<double>(before) / 1048576.0, static_cast<double>(after) / 1048576.0);
}

}  // namespace RulqLib
