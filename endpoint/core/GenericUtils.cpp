#include "GenericUtils.h"

#include <unistd.h>

#include <new>
#include <stdexcept>
#include <system_error>

#include "StringLib.h"
#include "TraceStatus.h"

namespace GenericUtils {

namespace {

constexpr struct LowerTable {
  char value[256];
  constexpr LowerTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
  }
} kLower;

}  // namespace

StatusCode GetFileName(const std::filesystem::path& path, std::filesystem::path& name) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  name = path.filename();
  return StatusCode::Success;
}

StatusCode GetParentPath(const std::filesystem::path& path, std::filesystem::path& parent) {
  if (path.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::filesystem::path result = path.has_filename() ? path.parent_path() : path;
  if (result == result.root_path()) result.clear();
  parent = std::move(result);
  return StatusCode::Success;
}

StatusCode JoinPath(const std::filesystem::path& first, const std::filesystem::path& second,
                    std::filesystem::path& joined) {
  if (first.empty() || second.empty()) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  joined = first / second;
  return StatusCode::Success;
}

StatusCode SafeJoin(const std::filesystem::path& base, const std::filesystem::path& name,
                    std::filesystem::path& joined) {
  if (base.empty() || name.empty() || name.has_root_path())
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  for (const auto& component : name) {
    if (component == "..") NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  joined = base / name;
  return StatusCode::Success;
}

bool IsDirectory(const std::filesystem::path& path) {
  if (path.empty()) {
    NV_TRACE_RETURN(StatusCode::InvalidParameter);
    return false;
  }
  std::error_code error;
  return std::filesystem::is_directory(path, error);
}

StatusCode GetExecutablePath(std::filesystem::path& path) {
  std::string link;
  const StatusCode status = StringLib::Format(link, "/proc/%d/exe", static_cast<int>(getpid()));
  if (status != StatusCode::Success) NV_RETURN_TRACED(status);
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::canonical(link, error);
  if (error) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error.value());
  path = std::move(resolved);
  return StatusCode::Success;
}

StatusCode ToLowerCopy(const std::string& text, std::string& lowered) {
  std::string result;
  try {
    result.reserve(text.size());
  } catch (const std::bad_alloc&) {
    NV_RETURN_TRACED(StatusCode::OutOfMemory);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
  }
  try {
    for (const char c : text) result.push_back(kLower.value[static_cast<unsigned char>(c)]);
  } catch (...) {
    NV_RETURN_TRACED(StatusCode::InvalidParameter);
  }
  lowered = std::move(result);
  return StatusCode::Success;
}

StatusCode MakeTemporaryName(std::filesystem::path& path, const std::string& prefix) {
  std::error_code error;
  const std::filesystem::path base = std::filesystem::temp_directory_path(error);
  if (error) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, error.value());
  std::string folder = (base / ((prefix.empty() ? std::string("fn") : prefix) + "XXXXXX")).string();
  // mkdtemp creates the folder exclusively with mode 0700.
  if (mkdtemp(folder.data()) == nullptr) NV_RETURN_SYSTEM(StatusCode::ExternalFailure, errno);
  const std::filesystem::path created(folder);
  path = created / created.filename();
  return StatusCode::Success;
}

}  // namespace GenericUtils
