// The JSON writer and reader next to rapidjson's DOM on the same documents, in one run, so that
// the ratio holds on a loaded machine. rapidjson is only a yardstick here: without its headers the
// program reports that and measures nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "DocumentArena.h"
#include "EventDocument.h"
#include "Value.h"

#if __has_include(<rapidjson/document.h>)
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#define HAVE_RAPIDJSON 1
#endif

namespace {

const std::string& Document(int which) {
  static const std::string event = bench_documents::EventJson();
  static const std::string large = bench_documents::LargeJson();
  return which == 0 ? event : large;
}

void Label(benchmark::State& state) { state.SetLabel(state.range(0) == 0 ? "2KB event" : "1MB document"); }

// Writes the document again and again into one output text, which must equal the input.
void WriteRepeatedly(benchmark::State& state, const Value::Map& doc, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    out.clear();
    doc.AppendJson(out);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != text) state.SkipWithError("output differs from the input document");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state);
}

void BM_Write_Ours(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  Value::Map doc;
  if (doc.ParseJson(text) != StatusCode::Success) state.SkipWithError("parse failed");
  WriteRepeatedly(state, doc, text);
}

// A document as the agent builds it, value by value, rather than as read from text.
void BuildDocument(Value::Map& doc, int which) {
  if (which == 0) {
    bench_documents::BuildEvent(doc, 1);
    return;
  }
  for (int i = 0; i < 500; ++i) {
    Value::Map event;
    bench_documents::BuildEvent(event, static_cast<uint64_t>(i));
    doc.AppendMap("events", event);
  }
}

void BM_WriteBuilt_Ours(benchmark::State& state) {
  Value::Map doc;
  BuildDocument(doc, static_cast<int>(state.range(0)));
  WriteRepeatedly(state, doc, Document(static_cast<int>(state.range(0))));
}

// The same, built in a document arena: its values lie in the order they are written.
void BM_WriteBuiltArena_Ours(benchmark::State& state) {
  Value::Map doc;
  {
    Value::DocumentArena arena;
    BuildDocument(doc, static_cast<int>(state.range(0)));
  }
  WriteRepeatedly(state, doc, Document(static_cast<int>(state.range(0))));
}

// A new output text per document, as when each event is sent on its own.
void BM_WriteFresh_Ours(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  Value::Map doc;
  if (doc.ParseJson(text) != StatusCode::Success) state.SkipWithError("parse failed");
  size_t size = 0;
  for (auto _ : state) {
    std::string out = doc.ToJson();
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  if (size != text.size()) state.SkipWithError("output differs from the input document");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state);
}

void BM_Read_Ours(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Value::Map doc;
    if (doc.ParseJson(text) != StatusCode::Success) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state);
}

#ifdef HAVE_RAPIDJSON
void BM_Write_Rapidjson(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  rapidjson::Document doc;
  if (doc.Parse(text.data(), text.size()).HasParseError()) state.SkipWithError("parse failed");
  rapidjson::StringBuffer out;
  for (auto _ : state) {
    out.Clear();
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state);
}

void BM_WriteFresh_Rapidjson(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  rapidjson::Document doc;
  if (doc.Parse(text.data(), text.size()).HasParseError()) state.SkipWithError("parse failed");
  for (auto _ : state) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    doc.Accept(writer);
    benchmark::DoNotOptimize(out.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state);
}

void BM_Read_Rapidjson(benchmark::State& state) {
  const std::string& text = Document(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    rapidjson::Document doc;
    if (doc.Parse(text.data(), text.size()).HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  Label(state);
}
#else
void BM_Write_Rapidjson(benchmark::State& state) {
  for (auto _ : state) {
  }
  state.SkipWithError("rapidjson headers not installed");
}
void BM_WriteFresh_Rapidjson(benchmark::State& state) { BM_Write_Rapidjson(state); }
void BM_Read_Rapidjson(benchmark::State& state) { BM_Write_Rapidjson(state); }
#endif

// On a loaded machine compare medians of interleaved runs:
//   --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
//   --benchmark_report_aggregates_only=true
BENCHMARK(BM_Write_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteBuilt_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteBuiltArena_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Write_Rapidjson)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteFresh_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_WriteFresh_Rapidjson)->Arg(0)->Arg(1);
BENCHMARK(BM_Read_Ours)->Arg(0)->Arg(1);
BENCHMARK(BM_Read_Rapidjson)->Arg(0)->Arg(1);

}  // namespace
