#include "HostPaths.h"

namespace HostPaths {

namespace {
std::string& RootText() {
  static std::string root;
  return root;
}
}  // namespace

void SetRoot(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  RootText() = std::move(root);
}

const std::string& GetRoot() { return RootText(); }

std::string Get(std::string_view hostPath) {
  std::string path = RootText();
  path.append(hostPath);
  return path;
}

}  // namespace HostPaths
