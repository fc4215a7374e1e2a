#include <filesystem>
#include <fstream>
#include <sstream>

#include "ServerState.h"

namespace trovex::testserver {

Answer SymbolObject(const Server::Impl& state, const RecordedRequest& request) {
  Answer answer;
  answer.contentType = "application/octet-stream";
  std::string rel = request.path.substr(std::string_view("/symbols/").size() - 1);
  // Only plain segments below the folder.
  bool plain = rel.size() > 1;
  size_t at = 1;
  while (plain && at <= rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    std::string_view part(rel.data() + at, slash - at);
    plain = !part.empty() && part != "." && part != "..";
    at = slash + 1;
  }
  const std::string file = state.options.symbolsDir + rel;
  std::error_code ec;
  std::ifstream in;
  if (plain && std::filesystem::is_regular_file(file, ec)) in.open(file, std::ios::binary);
  if (!in.is_open()) {
    answer.status = 404;
    answer.contentType = "application/xml";
    answer.body = "<Error><Code>NoSuchKey</Code></Error>";
    return answer;
  }
  std::stringstream data;
  data << in.rdbuf();
  answer.body = data.str();
  return answer;
}

}  // namespace trovex::testserver
