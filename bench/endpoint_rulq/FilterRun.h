#pragma once

// What the filter benchmarks share: the schema, a process event and one filter's test run.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "Ast_Query.h"
#include "Environment.h"
#include "Event.h"
#include "EventSchema.h"
#include "Parser.h"
#include "VM_Filter.h"

namespace FilterRun {

inline const EventSchema& Schema() {
  static const EventSchema schema = EventSchema::Build();
  return schema;
}

// bash -l -x -c "ls /tmp" run by init; commandLine, when given, replaces its command line.
inline std::shared_ptr<const RulqLib::EventRecord> Bash(const std::string& commandLine = "") {
  auto event = MakeProcessEvent(false);
  event->SetProcessName("bash");
  event->SetProcessPath(FileSystemPath("/usr/bin/bash"));
  event->SetArgs(TextList{"bash", "-l", "-x", "-c", "ls /tmp"});
  event->SetCommandLine(commandLine.empty() ? "bash -l -x -c \"ls /tmp\"" : commandLine);
  event->SetPid(4242);
  event->SetParentPid(1);
  event->SetInteractive(true);
  std::shared_ptr<RulqLib::EventRecord> record;
  event->BuildEventRecord(record, false);
  return record;
}

// One filter's test on one event: the program run, without the environment around it.
inline void Run(benchmark::State& state, const std::string& text,
                const std::shared_ptr<const RulqLib::EventRecord>& event = Bash()) {
  std::shared_ptr<RulqLib::Ast::Query> query;
  RulqLib::Mem::Tracker tracker;
  std::shared_ptr<RulqLib::CompiledQuery> compiled;
  if (RulqLib::Parser::ParseQuery(text.c_str(), query) != 0 || query->Analyze(Schema()) != 0 ||
      query->Compile(&tracker, compiled) != 0) {
    state.SkipWithError(text.c_str());
    return;
  }
  const auto& filter = static_cast<const RulqLib::VM::CompiledFilter&>(*compiled);
  bool matched = false;
  for (auto _ : state) {
    filter.Match(*event, matched);
    benchmark::DoNotOptimize(matched);
  }
  state.counters["matched"] = matched ? 1 : 0;
}

// The environment's whole step per event, over the process event.
inline void Ingest(benchmark::State& state, RulqLib::Environment& environment) {
  const auto event = Bash();
  std::vector<RulqLib::QueryMatch> matches;
  for (auto _ : state) {
    environment.IngestEvent(event, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  state.counters["matches"] = static_cast<double>(matches.size());
}

}  // namespace FilterRun
