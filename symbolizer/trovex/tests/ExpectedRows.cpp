#include "ExpectedRows.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace trovex::testing {
namespace {

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, by)) out.push_back(item);
  if (!text.empty() && text.back() == by) out.emplace_back();
  return out;
}

std::vector<std::string> Words(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.push_back(w);
  if (out.size() == 1 && out[0] == "-") out.clear();
  return out;
}

// A query field takes its key from its name: capitalised words joined become snake case.
std::string SnakeCase(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool upper = std::isupper(static_cast<unsigned char>(c));
    if (upper && i > 0) {
      bool afterLower = std::islower(static_cast<unsigned char>(name[i - 1])) || std::isdigit(static_cast<unsigned char>(name[i - 1]));
      bool beforeLower = i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if (afterLower || (beforeLower && std::isupper(static_cast<unsigned char>(name[i - 1])))) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

const std::map<std::string, std::string>& Kinds() {
  static const std::map<std::string, std::string> kinds = {{"t", "text"}, {"l", "list"}, {"b", "obool"}, {"i", "oint"},
                                                           {"d", "dur"},  {"a", "any"},  {"body", "body"}};
  return kinds;
}

struct Loaded {
  std::vector<ExpectedRow> rows;
  std::vector<std::string> faults;
};

void LoadFile(const std::filesystem::path& path, Loaded& loaded) {
  std::ifstream in(path);
  std::string dialect, line;
  int number = 0;
  auto fault = [&](const std::string& text) {
    loaded.faults.push_back(path.filename().string() + ":" + std::to_string(number) + ": " + text);
  };
  while (std::getline(in, line)) {
    ++number;
    if (line.empty()) continue;
    if (line.starts_with("# dialect\t")) {
      dialect = line.substr(10);
      continue;
    }
    if (line[0] == '#') continue;
    auto cols = Split(line, '\t');
    if (cols.size() != 6) {
      fault("a row has six tab-separated columns");
      continue;
    }
    ExpectedRow row;
    row.file = path.filename().string();
    row.line = number;
    row.dialect = dialect;
    row.place = cols[0];
    row.endpoint = cols[1];
    row.path = cols[3];
    row.args = Words(cols[4]);
    if (auto q = cols[2].find('?'); q != std::string::npos) {
      auto colon = cols[2].find(':', q);
      row.method = cols[2].substr(0, q);
      row.methodPart = cols[2].substr(q + 1, colon - q - 1);
      row.methodIfUnset = cols[2].substr(colon + 1);
    } else {
      row.method = cols[2];
    }
    for (const auto& word : Words(cols[5])) {
      auto bits = Split(word, ':');
      if (bits.size() < 2 || !Kinds().count(bits[1])) {
        fault("field " + word + " is not Name:kind[:key|:@part]");
        continue;
      }
      ExpectedField f;
      f.name = bits[0];
      f.kind = Kinds().at(bits[1]);
      std::string rest = bits.size() > 2 ? bits[2] : "";
      if (rest.starts_with("@")) {
        f.part = rest.substr(1);
        if (f.part.ends_with("!")) {
          f.required = true;
          f.part.pop_back();
        } else if (f.part.ends_with("-")) {
          f.unrecorded = true;
          f.part.pop_back();
        } else if (f.part.ends_with("+")) {
          f.part.pop_back();
          f.key = f.part;
        }
      } else if (!rest.empty()) {
        f.key = rest;
      } else if (f.kind != "body") {
        f.key = SnakeCase(f.name);
      }
      row.fields.push_back(f);
    }
    for (const auto& a : row.args) {
      if (!row.Field(a)) fault("positional " + a + " is no field");
    }
    if (dialect.empty()) fault("no dialect line before the rows");
    loaded.rows.push_back(std::move(row));
  }
}

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    std::vector<std::filesystem::path> files;
    for (const auto& e : std::filesystem::directory_iterator(std::filesystem::path(NORVANE_TEST_DATA_DIR) / "expect")) {
      if (e.path().extension() == ".tsv") files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& f : files) LoadFile(f, l);
    return l;
  }();
  return loaded;
}

}  // namespace

const ExpectedField* ExpectedRow::Field(const std::string& name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool ExpectedRow::HasBody() const {
  return std::any_of(fields.begin(), fields.end(), [](const ExpectedField& f) { return f.kind == "body"; });
}

const std::vector<ExpectedRow>& ExpectedRows() { return Load().rows; }
const std::vector<std::string>& ExpectedRowFaults() { return Load().faults; }

}  // namespace trovex::testing
