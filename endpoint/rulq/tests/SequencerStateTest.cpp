#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Executor.h"
#include "VM_Sequencer.h"
#include "support/Schema.h"

namespace {

using namespace RulqLib;
using VM::PartialState;
using VM::RetainedEvent;
using VM::RetainedEventList;
using VM::Sequencer;
using VM::StackValue;
using VM::TermState;

using RulqTest::Schema;

std::shared_ptr<EventRecord> EventWithText(size_t length) {
  auto event = std::make_shared<EventRecord>();
  DataElementList list;
  if (length > 0) list.AddString("text", std::string(length, 'x'));
  event->root = DataElement::FromList(std::move(list));
  return event;
}

uint64_t ChargedSize(const EventRecord& event) {
  uint64_t tree = 0;
  DataElement::ByteSize(event.root, tree);
  return sizeof(EventRecord) + tree;
}

TEST(RetainedEvents, EachLevelCountsAnEventOnce) {
  Mem::Tracker root;
  Mem::Tracker first(&root);
  Mem::Tracker second(&root);
  const auto event = EventWithText(200);
  const uint64_t size = ChargedSize(*event);
  EXPECT_EQ(first.RetainEvent(event.get()), size);
  EXPECT_EQ(first.RetainEvent(event.get()), size);
  EXPECT_EQ(second.RetainEvent(event.get()), size);
  EXPECT_EQ(event->cachedTreeBytes, size - sizeof(EventRecord));
  EXPECT_EQ(first.retainedEvents.at(event.get()).references, 2u);
  EXPECT_EQ(root.retainedEvents.at(event.get()).references, 3u);
  EXPECT_EQ(first.bytes, size);
  EXPECT_EQ(second.bytes, size);
  EXPECT_EQ(root.bytes, size);
  EXPECT_EQ(root.allocations, 1);
  first.ReleaseEvent(event.get());
  EXPECT_EQ(first.bytes, size);
  first.ReleaseEvent(event.get());
  EXPECT_EQ(first.bytes, 0u);
  EXPECT_TRUE(first.retainedEvents.empty());
  EXPECT_EQ(root.bytes, size);
  second.ReleaseEvent(event.get());
  EXPECT_EQ(root.bytes, 0u);
  EXPECT_EQ(root.allocations, 0);
  EXPECT_TRUE(root.retainedEvents.empty());
  // Neither an empty event nor one a level never held changes anything.
  EXPECT_EQ(first.RetainEvent(nullptr), 0u);
  first.ReleaseEvent(event.get());
  EXPECT_EQ(root.bytes, 0u);
  // A tree without heap bytes is charged the record alone.
  const auto bare = EventWithText(0);
  EXPECT_EQ(first.RetainEvent(bare.get()), sizeof(EventRecord));
  first.ReleaseEvent(bare.get());
}

TEST(RetainedEvents, HandlesRetainAndListsGiveBack) {
  Mem::Tracker root;
  Mem::Tracker rule(&root);
  const auto event = EventWithText(100);
  {
    RetainedEventList list{Mem::TrackedAllocator<RetainedEvent>(&rule)};
    list.reserve(3);
    for (uint64_t i = 0; i < 3; ++i) list.emplace_back(event, &rule, i);
    list.emplace_back(event, nullptr, 9);  // not retained, so never released either
    EXPECT_EQ(rule.retainedEvents.at(event.get()).references, 3u);
    EXPECT_EQ(rule.bytes, ChargedSize(*event) + list.capacity() * sizeof(RetainedEvent));
    const MatchedEvent taken = list[0].Take();
    EXPECT_EQ(taken.event, event);
    EXPECT_EQ(rule.retainedEvents.at(event.get()).references, 2u);
    RetainedEvent moved = std::move(list[1]);
    EXPECT_EQ(rule.retainedEvents.at(event.get()).references, 2u);
  }
  EXPECT_EQ(rule.bytes, 0u);
  EXPECT_EQ(root.bytes, 0u);
  EXPECT_EQ(event.use_count(), 1);
}

TEST(JoinKeys, ByteOrderIsValueOrder) {
  using P = Types::PrimitiveTypeInfo;
  const double inf = std::numeric_limits<double>::infinity();
  auto key = [](P type, const StackValue& value) {
    VM::JoinKey out;
    VM::AppendJoinValue(out, type, value);
    return std::string(out.data(), out.size());
  };
  struct Ordered {
    const char* what;
    std::vector<std::string> ascending;
  };
  const std::vector<Ordered> cases = {
      {"doubles, NaN above all",
       {key(P::Double, StackValue::Null()), key(P::Double, StackValue::FromDouble(-inf)),
        key(P::Double, StackValue::FromDouble(-1.5)), key(P::Double, StackValue::FromDouble(0.0)),
        key(P::Double, StackValue::FromDouble(1e-300)), key(P::Double, StackValue::FromDouble(2.0)),
        key(P::Double, StackValue::FromDouble(inf)),
        key(P::Double, StackValue::FromDouble(std::nan("")))}},
      {"signed",
       {key(P::SignedInteger, StackValue::Signed(INT64_MIN)),
        key(P::SignedInteger, StackValue::Signed(-1)), key(P::SignedInteger, StackValue::Signed(0)),
        key(P::SignedInteger, StackValue::Signed(INT64_MAX))}},
      {"unsigned",
       {key(P::UnsignedInteger, StackValue::Unsigned(0)),
        key(P::UnsignedInteger, StackValue::Unsigned(255)),
        key(P::UnsignedInteger, StackValue::Unsigned(256)),
        key(P::UnsignedInteger, StackValue::Unsigned(UINT64_MAX))}},
      {"texts, a prefix and an embedded zero",
       {key(P::String, StackValue::String("")), key(P::String, StackValue::String(std::string_view("a\0", 2))),
        key(P::String, StackValue::String(std::string_view("a\0b", 3))),
        key(P::String, StackValue::String("a\x01")), key(P::String, StackValue::String("ab"))}},
      {"booleans", {key(P::Boolean, StackValue::Bool(false)), key(P::Boolean, StackValue::Bool(true))}},
  };
  for (const Ordered& c : cases)
    for (size_t i = 1; i < c.ascending.size(); ++i)
      EXPECT_LT(c.ascending[i - 1], c.ascending[i]) << c.what << " at " << i;
  // Every NaN is one key, and so are both zeros.
  EXPECT_EQ(key(P::Double, StackValue::FromDouble(std::nan("1"))),
            key(P::Double, StackValue::FromDouble(-std::nan(""))));
  EXPECT_EQ(key(P::Double, StackValue::FromDouble(-0.0)), key(P::Double, StackValue::FromDouble(0.0)));
  // A two-value key: the first position decides before the second.
  auto pair = [](const char* a, const char* b) {
    VM::JoinKey out;
    VM::AppendJoinValue(out, P::String, StackValue::String(a));
    VM::AppendJoinValue(out, P::String, StackValue::String(b));
    return std::string(out.data(), out.size());
  };
  EXPECT_LT(pair("a", "z"), pair("ab", ""));
}

class SequencerFixture : public ::testing::Test {
 protected:
  void Compile(const std::string& text) {
    std::shared_ptr<Ast::Query> query;
    ASSERT_EQ(Parser::ParseQuery(text.c_str(), query), StatusCode::Success);
    ASSERT_EQ(query->Analyze(Schema()), StatusCode::Success);
    std::shared_ptr<CompiledQuery> compiled;
    ASSERT_EQ(query->Compile(&rule, compiled), StatusCode::Success);
    sequencer = std::dynamic_pointer_cast<Sequencer>(compiled);
    ASSERT_NE(sequencer, nullptr);
    baseline = rule.bytes;
  }
  void Store(size_t term, const std::string& key, uint64_t deadline,
             const std::shared_ptr<const EventRecord>& event) {
    TermState& state = sequencer->terms[term];
    PartialState partial{RetainedEventList(Mem::TrackedAllocator<RetainedEvent>(&rule)), 0,
                         deadline, false};
    partial.events.emplace_back(event, &rule, state.index);
    sequencer->StorePartial(state, std::move(partial),
                            VM::JoinKey(key, Mem::TrackedAllocator<char>(&rule)));
  }
  // Partial matches left, ten per one in term 0 plus those in term 1.
  uint64_t Left() const {
    return sequencer->terms[0].states.size() * 10 + sequencer->terms[1].states.size();
  }

  Mem::Tracker root;
  Mem::Tracker rule{&root};
  std::shared_ptr<Sequencer> sequencer;
  uint64_t baseline = 0;
};

TEST_F(SequencerFixture, PruneGoesByDeadlineAcrossTerms) {
  Compile("sequence [process where true] [file where true] [network where true]");
  Store(0, "k10", 10, EventWithText(50));
  Store(0, "k30", 30, EventWithText(50));
  Store(1, "k20", 20, EventWithText(50));
  EXPECT_GT(rule.bytes, baseline);

  sequencer->Prune([] { return true; });
  EXPECT_EQ(Left(), 21u);

  std::vector<uint64_t> seen;
  auto record = [&] {
    if (seen.empty() || seen.back() != Left()) seen.push_back(Left());
    return false;
  };
  auto afterOne = [&] { return Left() < 21; };
  sequencer->Prune(afterOne);
  EXPECT_EQ(Left(), 11u);
  sequencer->Prune(record);
  EXPECT_EQ(seen, (std::vector<uint64_t>{11, 10}));
  EXPECT_EQ(Left(), 0u);
  EXPECT_TRUE(sequencer->terms[0].expiry.empty());
  EXPECT_TRUE(sequencer->terms[1].expiry.empty());
  EXPECT_EQ(rule.bytes, baseline) << "pruned matches kept memory";

  Store(0, "k10", 10, EventWithText(50));
  Store(0, "k30", 30, EventWithText(50));
  Store(1, "k20", 20, EventWithText(50));
  seen.clear();
  sequencer->Prune(record);
  EXPECT_EQ(seen, (std::vector<uint64_t>{21, 11, 10}));
}

// Without a window every deadline is the same: each term goes in key order, the terms in turn.
TEST_F(SequencerFixture, PruneWithoutWindowGoesByKey) {
  Compile("sequence [process where true] [file where true] [network where true]");
  const auto event = EventWithText(10);
  for (const char* key : {"b", "a", "c"}) Store(0, key, Sequencer::kNoDeadline, event);
  Store(1, "x", Sequencer::kNoDeadline, event);
  std::vector<std::string> firstKeys;
  sequencer->Prune([&] {
    const auto& states = sequencer->terms[0].states;
    if (!states.empty() && (firstKeys.empty() || firstKeys.back() != std::string_view(states.begin()->first)))
      firstKeys.emplace_back(states.begin()->first);
    return states.size() == 1;
  });
  EXPECT_EQ(firstKeys, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(sequencer->terms[0].states.size(), 1u);
  EXPECT_EQ(sequencer->terms[0].expiry.size(), 1u);
}

TEST_F(SequencerFixture, RenewingAKeyKeepsOneExpiryEntry) {
  Compile("sequence [process where true] [file where true]");
  Store(0, "k", 10, EventWithText(50));
  Store(0, "k", 40, EventWithText(60));
  ASSERT_EQ(sequencer->terms[0].expiry.size(), 1u);
  EXPECT_EQ(sequencer->terms[0].expiry.begin()->deadline, 40u);
  EXPECT_EQ(sequencer->terms[0].states.begin()->second.deadline, 40u);
  EXPECT_EQ(rule.retainedEvents.size(), 1u) << "the replaced match kept its event";
}

TEST_F(SequencerFixture, AccountMemoryAttributesSharedEvents) {
  Compile("sequence [process where true] [file where true]");
  VM::MemoryCounter empty;
  sequencer->AccountMemory(empty);
  EXPECT_EQ(empty.bytes, sequencer->terms.capacity() * sizeof(TermState));
  EXPECT_EQ(empty.sharedBytes, 0u);

  const std::shared_ptr<const EventRecord> shared = EventWithText(300);
  Store(0, "a", 10, shared);
  Store(0, "b", 20, shared);
  ASSERT_EQ(shared.use_count(), 3);
  const uint64_t size = ChargedSize(*shared);

  VM::MemoryCounter counter;
  sequencer->AccountMemory(counter);
  EXPECT_EQ(counter.sharedBytes, size);
  ASSERT_EQ(counter.pending.count(shared.get()), 1u);
  EXPECT_EQ(counter.pending.at(shared.get()).seen, 2u);

  VM::MemoryCounter overridden;
  overridden.referenceOverrides[shared.get()] = 2;
  sequencer->AccountMemory(overridden);
  EXPECT_EQ(overridden.sharedBytes, 0u);
  EXPECT_TRUE(overridden.pending.empty());
  EXPECT_EQ(overridden.bytes, counter.bytes + size);
  // The walk agrees with what the tracker was charged for the two stored matches, give or take
  // the container nodes the walk sizes by their records.
  EXPECT_GT(overridden.bytes, empty.bytes + size);
}

// The block, its terms, key programs, the until state and the partial matches with their keys
// and events are all on the rule's tracker, and all come off when the last reference goes.
TEST(SequencerBlock, ChargedWholeAndGivenBack) {
  Mem::Tracker root;
  Mem::Tracker rule(&root);
  {
    std::shared_ptr<Ast::Query> query;
    ASSERT_EQ(Parser::ParseQuery("sequence by process.name [process where true] [file where true] "
                                 "[network where true] until [process where false]",
                                 query),
              StatusCode::Success);
    ASSERT_EQ(query->Analyze(Schema()), StatusCode::Success);
    std::shared_ptr<CompiledQuery> compiled;
    ASSERT_EQ(query->Compile(&rule, compiled), StatusCode::Success);
    auto& sequencer = static_cast<Sequencer&>(*compiled);
    EXPECT_GE(rule.bytes, sizeof(Sequencer) + 4 * sizeof(TermState));
    ASSERT_EQ(sequencer.until.size(), 1u);
    EXPECT_EQ(sequencer.until[0].keyPrograms.get_allocator().tracker, &rule);
    const uint64_t compiledBytes = rule.bytes;
    auto named = std::make_shared<EventRecord>();
    DataElementList process;
    process.AddString("name", std::string(40, 'n'));
    DataElementList tree;
    tree.AddList("process", process);
    named->root = DataElement::FromList(std::move(tree));
    named->kindMask = uint64_t{1} << 4;
    bool matched = false;
    QueryMatch match;
    ASSERT_EQ(sequencer.ProcessEvent(named, matched, match), StatusCode::Success);
    ASSERT_EQ(sequencer.terms[0].states.size(), 1u);
    // Event, key, its expiry copy (both longer than a short string) and the event list.
    EXPECT_GE(rule.bytes, compiledBytes + ChargedSize(*named) + 2 * 40 + sizeof(RetainedEvent));
    EXPECT_EQ(root.bytes, rule.bytes);
  }
  EXPECT_EQ(rule.bytes, 0u);
  EXPECT_EQ(rule.allocations, 0);
  EXPECT_EQ(root.allocations, 0);
}

// A term repeated by runs is one node compiled once per position; compiling leaves it as it was.
TEST(SequencerBlock, RepeatedTermsCompileWithoutChangingTheTree) {
  const char* text =
      "sequence by process.name [process where process.name in (\"a\", \"b\") and "
      "process.args == \"-c\"] with runs=3 [file where file.path like \"/tmp/*\"]";
  std::shared_ptr<Ast::Query> compiledTree, fresh;
  ASSERT_EQ(Parser::ParseQuery(text, compiledTree), StatusCode::Success);
  ASSERT_EQ(Parser::ParseQuery(text, fresh), StatusCode::Success);
  ASSERT_EQ(compiledTree->Analyze(Schema()), StatusCode::Success);
  ASSERT_EQ(fresh->Analyze(Schema()), StatusCode::Success);
  Mem::Tracker tracker;
  std::shared_ptr<CompiledQuery> compiled;
  ASSERT_EQ(compiledTree->Compile(&tracker, compiled), StatusCode::Success);
  EXPECT_TRUE(compiledTree->Equals(*fresh));
  const auto& sequencer = static_cast<const Sequencer&>(*compiled);
  ASSERT_EQ(sequencer.terms.size(), 4u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sequencer.terms[i].index, 0u);
    EXPECT_EQ(VM::Disassemble(sequencer.terms[i].filter.program),
              VM::Disassemble(sequencer.terms[0].filter.program));
  }
  EXPECT_EQ(sequencer.terms[3].index, 3u);
}

TEST_F(SequencerFixture, FewerThanTwoTermsAndEmptyEventsFail) {
  Compile("sequence [process where true] [file where true]");
  bool matched = true;
  QueryMatch match;
  EXPECT_EQ(sequencer->ProcessEvent(nullptr, matched, match), StatusCode::InvalidState);
  EXPECT_FALSE(matched);
  sequencer->terms.pop_back();
  EXPECT_EQ(sequencer->ProcessEvent(EventWithText(1), matched, match),
            StatusCode::UnexpectedFailure);
}

}  // namespace
