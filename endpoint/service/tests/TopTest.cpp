#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Buffer.h"
#include "Log.h"
#include "Top.h"

namespace {

struct Impact {
  std::string executable;
  uint64_t overall;
  std::vector<std::pair<std::string, uint64_t>> categories;
};

// A metrics document as the service writes it.
std::string Document(const std::vector<Impact>& impacts, const char* cpu = nullptr) {
  std::string text = R"({"Zivededi":{"metrics":{"system_impact":[)";
  for (size_t i = 0; i < impacts.size(); ++i) {
    const Impact& impact = impacts[i];
    if (i > 0) text += ",";
    text += R"({"process":{"executable":")" + impact.executable + R"("},"overall":{"week_ms":)" +
            std::to_string(impact.overall) + "}";
    for (const auto& [key, ms] : impact.categories)
      text += ",\"" + key + "\":{\"week_ms\":" + std::to_string(ms) + "}";
    text += "}";
  }
  text += "]";
  if (cpu != nullptr) text += std::string(R"(,"cpu":{"endpoint":{"latest":)") + cpu + "}}";
  return text + "}}}";
}

StatusCode Load(Top& top, const std::string& text, TopSample& sample) {
  return Top::LoadMetrics(top, Buffer(text), sample);
}

std::vector<std::string> g_logged;
void Collect(int32_t, const char*, int32_t, const char* format, va_list args) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, args);
  g_logged.emplace_back(line);
}

TEST(TopRows, OnlyGrowthBetweenTwoSamplesIsShown) {
  Top top(false, false, false, 5);
  TopSample sample;
  ASSERT_EQ(Load(top,
                 Document({{"/usr/sbin/sshd", 1000, {{"file_events", 100}, {"process_events", 50}}},
                           {"/usr/sbin/gone", 10, {}},
                           {"/usr/bin/restarted", 900, {{"file_events", 800}}}},
                          "0.5"),
                 sample),
            0);
  // Nothing to compare with yet.
  EXPECT_TRUE(sample.rows.empty());
  EXPECT_DOUBLE_EQ(sample.serviceCpu, 0.5);
  ASSERT_EQ(top.previousRows.size(), 3u);

  ASSERT_EQ(Load(top,
                 Document({{"/usr/bin/new", 5000, {{"file_events", 5000}}},
                           {"/usr/sbin/sshd", 1250, {{"file_events", 150}, {"process_events", 250},
                                                     {"malware", 7}}},
                           {"/usr/bin/restarted", 200, {{"file_events", 200}}}}),
                 sample),
            0);
  ASSERT_EQ(sample.rows.size(), 2u);
  const TopRow& sshd = sample.rows[0];
  EXPECT_EQ(sshd.name, "sshd");
  EXPECT_EQ(sshd.overall, 250u);
  EXPECT_EQ(sshd.columns.at("FILE"), 50u);
  EXPECT_EQ(sshd.columns.at("PROC"), 200u);
  // A column the previous sample lacked counts whole.
  EXPECT_EQ(sshd.columns.at("MLWR"), 7u);
  // Totals that went down were started again: they count from zero.
  EXPECT_EQ(sample.rows[1].executable, "/usr/bin/restarted");
  EXPECT_EQ(sample.rows[1].overall, 200u);
  EXPECT_EQ(sample.rows[1].columns.at("FILE"), 200u);
  EXPECT_EQ(sample.serviceCpu, -1.0);

  // The new executable is compared from the next sample on.
  ASSERT_EQ(Load(top, Document({{"/usr/bin/new", 5100, {{"file_events", 5100}}}}), sample), 0);
  ASSERT_EQ(sample.rows.size(), 1u);
  EXPECT_EQ(sample.rows[0].overall, 100u);
}

TEST(TopRows, HeadersGroupCategoriesUnlessRaw) {
  const std::vector<std::pair<std::string, uint64_t>> categories = {
      {"tcpip_events", 1}, {"wmi_events", 2}, {"amsi_events", 4}, {"win32k_events", 8},
      {"kernel_api_events", 16}, {"unheard_of", 32}, {"also_unknown", 64},
      {"volume_device_events", 128}, {"memory_scan", 256}};
  std::vector<std::pair<std::string, uint64_t>> none;
  for (auto& c : categories) none.emplace_back(c.first, 0);
  const std::string before = Document({{"/x/a", 0, none}});
  const std::string after = Document({{"/x/a", 600, categories}});

  Top grouped(false, false, false, 5);
  TopSample sample;
  ASSERT_EQ(Load(grouped, before, sample), 0);
  ASSERT_EQ(Load(grouped, after, sample), 0);
  ASSERT_EQ(sample.rows.size(), 1u);
  const std::map<std::string, uint64_t> expected = {
      {"API", 31}, {"OTHER", 96}, {"DEVICE", 128}, {"MEM SCAN", 256}};
  EXPECT_EQ(sample.rows[0].columns, expected);

  Top raw(false, true, false, 5);
  ASSERT_EQ(Load(raw, before, sample), 0);
  ASSERT_EQ(Load(raw, after, sample), 0);
  ASSERT_EQ(sample.rows.size(), 1u);
  EXPECT_EQ(sample.rows[0].columns.size(), categories.size());
  EXPECT_EQ(sample.rows[0].columns.at("unheard_of"), 32u);
  EXPECT_EQ(sample.rows[0].columns.at("tcpip_events"), 1u);
}

TEST(TopRows, CategoriesWithoutCountersAreSkippedWithAnInfoLineAndTheProcessKeyQuietly) {
  g_logged.clear();
  Log::AddHandler(LogInfo, Collect);
  Top top(false, false, false, 5);
  TopSample sample;
  StatusCode status = Load(
      top,
      R"({"Zivededi":{"metrics":{"system_impact":[{"process":{"executable":"/bin/a"},)"
      R"("overall":{"week_ms":5},"file_events":{"other":1},"dns_events":{"week_ms":2}}]}}})",
      sample);
  Log::RemoveHandler(LogInfo, Collect);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(top.previousRows.size(), 1u);
  EXPECT_EQ(top.previousRows[0].columns, (std::map<std::string, uint64_t>{{"DNS", 2}}));
  size_t process = 0, files = 0;
  for (const std::string& line : g_logged) {
    if (line.find("Not Found: process.week_ms") != std::string::npos) ++process;
    if (line.find("Not Found: file_events.week_ms") != std::string::npos) ++files;
  }
  EXPECT_EQ(process, 0u);
  EXPECT_EQ(files, 1u);
}

TEST(TopRows, BrokenDocumentsFailAndKeepTheRowsReadSoFar) {
  const struct {
    const char* what;
    std::string text;
    std::vector<std::string> previous;
  } cases[] = {
      // Documents that do not parse leave the previous rows alone.
      {"not JSON", "{\"Zivededi\":", {"/old"}},
      {"no metrics", R"({"Zivededi":{}})", {"/old"}},
      // Once rows are read, they replace the previous ones, even when the document breaks off.
      {"no system_impact", R"({"Zivededi":{"metrics":{}}})", {}},
      {"entry without executable",
       R"({"Zivededi":{"metrics":{"system_impact":[{"process":{"executable":"/a"},)"
       R"("overall":{"week_ms":1}},{"overall":{"week_ms":1}}]}}})",
       {"/a"}},
      {"entry without overall",
       R"({"Zivededi":{"metrics":{"system_impact":[{"process":{"executable":"/b"}}]}}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Top top(false, false, false, 5);
    TopSample sample;
    ASSERT_EQ(Load(top, Document({{"/old", 1, {}}}), sample), 0);
    EXPECT_NE(Load(top, c.text, sample), 0);
    std::vector<std::string> previous;
    for (const TopRow& row : top.previousRows) previous.push_back(row.executable);
    EXPECT_EQ(previous, c.previous);
    EXPECT_TRUE(sample.rows.empty());
  }
}

TopRow Row(const std::string& executable, uint64_t overall,
           std::map<std::string, uint64_t> columns = {}) {
  TopRow row;
  row.executable = executable;
  row.name = executable.substr(executable.rfind('/') + 1);
  row.overall = overall;
  row.columns = std::move(columns);
  return row;
}

TopScreen Screen(uint32_t rows, uint32_t columns, uint32_t processors) {
  TopScreen screen;
  screen.rows = rows;
  screen.columns = columns;
  screen.processors = processors;
  return screen;
}

TEST(TopTable, TheExampleScreen) {
  Top top(false, false, false, 5);
  TopSample sample;
  sample.serviceCpu = 0.8;
  sample.rows = {Row("/usr/sbin/sshd", 250, {{"FILE", 50}, {"PROC", 200}}),
                 Row("/usr/sbin/rsyslogd", 100, {{"FILE", 100}})};
  EXPECT_EQ(Top::FormatTable(top, sample, Screen(9999, 9999, 4)),
            "| PROCESS  | OVERALL | FILE | PROC |\n"
            "====================================\n"
            "| sshd     |     5.0 |  1.0 |  4.0 |\n"
            "| rsyslogd |     2.0 |  2.0 |  0.0 |\n"
            "\n"
            "Zivededi service (4 CPU): 3.20% out of 400%\n"
            "\n");
}

TEST(TopTable, RawAndNormalizedCells) {
  TopSample sample;
  sample.serviceCpu = 12.5;
  sample.rows = {Row("/bin/busy", 5000, {{"PROC", 5000}, {"FILE", 0}}),
                 Row("/bin/idle", 40, {{"NET", 40}})};

  Top raw(true, false, false, 5);
  EXPECT_EQ(Top::FormatTable(raw, sample, Screen(9999, 9999, 2)),
            "| PROCESS | OVERALL | FILE | NET | PROC |\n"
            "=========================================\n"
            "| busy    |    5000 |    - |   - | 5000 |\n"
            "| idle    |      40 |    - |  40 |    - |\n"
            "\n"
            "Interval 5 s. Zivededi service (2 CPU): 25.00% out of 200%\n"
            "\n");

  // One full processor of eight.
  Top normalized(false, false, true, 5);
  EXPECT_EQ(Top::FormatTable(normalized, sample, Screen(9999, 9999, 8)),
            "| PROCESS | OVERALL | FILE | NET | PROC |\n"
            "=========================================\n"
            "| busy    |    12.5 |  0.0 | 0.0 | 12.5 |\n"
            "| idle    |     0.1 |  0.0 | 0.1 |  0.0 |\n"
            "\n"
            "Zivededi service (8 CPU): 12.50% out of 100%\n"
            "\n");
}

TEST(TopTable, NamesWidthsAndScreenHeight) {
  Top top(false, false, false, 1);
  TopSample sample;
  const std::string longName(60, 'n');
  for (int i = 0; i < 20; ++i) sample.rows.push_back(Row("/p/r" + std::to_string(i), 20 - i));
  sample.rows.push_back(Row("/p/" + longName, 0, {{"LATE", 123456}}));

  // 20 rows high: 13 process rows. The long name below them still sets the process width, and
  // the column only it has is still listed, with widths from the shown rows alone.
  std::string text = Top::FormatTable(top, sample, Screen(20, 9999, 1));
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  ASSERT_EQ(lines.size(), 2u + 13u + 1u);
  EXPECT_EQ(lines[0], "| " + std::string("PROCESS") + std::string(43, ' ') +
                          " | OVERALL | LATE |");
  EXPECT_EQ(lines[2], "| r0" + std::string(48, ' ') + " |     2.0 |  0.0 |");
  EXPECT_EQ(lines.back(), "");

  // A name longer than 50 is cut to 47 characters and "...".
  TopSample one;
  one.rows = {Row("/p/" + longName, 0)};
  text = Top::FormatTable(top, one, Screen(9999, 9999, 1));
  EXPECT_NE(text.find("| " + std::string(47, 'n') + "... |     0.0 |\n"), std::string::npos);

  // Seven rows leave room for no process row; fewer than seven show them all.
  TopSample three;
  three.serviceCpu = 1;
  three.rows = {Row("/a", 1), Row("/b", 1), Row("/c", 1)};
  EXPECT_EQ(Top::FormatTable(top, three, Screen(7, 9999, 1)),
            "| PROCESS | OVERALL |\n"
            "=====================\n"
            "\n"
            "Zivededi service (1 CPU): 1.00% out of 100%\n"
            "\n");
  text = Top::FormatTable(top, three, Screen(3, 9999, 1));
  EXPECT_NE(text.find("| c       |     0.1 |\n"), std::string::npos);
}

TEST(TopTable, EmptySampleAndNoServiceLine) {
  Top top(false, false, false, 5);
  TopSample sample;
  EXPECT_EQ(Top::FormatTable(top, sample, Screen(9999, 9999, 4)),
            "| PROCESS | OVERALL |\n"
            "=====================\n"
            "No new events recorded this period.\n"
            "\n"
            "\n");
}

TEST(TopTable, LinesAreCutToTheScreenWidth) {
  const struct {
    std::string line;
    uint32_t width;
    std::string expected;
  } cases[] = {
      {std::string(79, 'x'), 80, std::string(79, 'x')},
      {std::string(80, 'x'), 80, std::string(77, 'x') + ">>"},
      {std::string(200, 'x'), 80, std::string(77, 'x') + ">>"},
      {std::string(200, 'x'), 0, std::string(200, 'x')},
      {"abcd", 4, "a>>"},
      {"abc", 3, ">>"},
      {"abc", 2, ">"},
      {"abc", 1, ""},
      {"", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.width);
    EXPECT_EQ(Top::CutToWidth(c.line, c.width), c.expected);
  }

  Top top(false, true, false, 5);
  TopSample sample;
  sample.rows = {Row("/bin/x", 0, {{"a_very_long_category_key_one", 1},
                                   {"a_very_long_category_key_two", 2}})};
  std::string text = Top::FormatTable(top, sample, Screen(24, 80, 1));
  // Header, rule and row are 83 characters wide.
  const std::string lines[] = {text.substr(0, 80), text.substr(80, 80), text.substr(160, 80)};
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line.substr(77), ">>\n");
  }
  EXPECT_EQ(lines[0].substr(0, 22), "| PROCESS | OVERALL | ");
  EXPECT_EQ(text.substr(240), "\n");
}

}  // namespace
