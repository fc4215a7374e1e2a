#define PCRE2_CODE_UNIT_WIDTH 8
#include "Regex.h"

#include <pcre2.h>

#include <cstring>

#include "Log.h"
#include "TraceStatus.h"

namespace {

// Bounds the work of one match, so that a pathological pattern from a policy fails instead of
// spinning.
constexpr uint32_t kMatchLimit = 1000000;
constexpr uint32_t kDepthLimit = 100000;

const char* BaseName(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

#define NV_LOG_AT(file, line, level, format, ...)                                       \
  do {                                                                                  \
    if (Log::IsEnabled(level))                                                          \
      Log::PrintMessage((level), BaseName(file), (line), "%s:%u " format, BaseName(file), \
                        static_cast<unsigned>(line), __VA_ARGS__);                      \
  } while (0)

Regex::~Regex() { Reset(); }

void Regex::Reset() {
  pcre2_code_free(code_);
  pcre2_match_context_free(context_);
  code_ = nullptr;
  context_ = nullptr;
  pattern_.clear();
}

std::string Regex::GetErrorMessage(int code) {
  if (code == 0) return "no error";
  PCRE2_UCHAR buffer[256] = {0};
  if (pcre2_get_error_message(code, buffer, sizeof buffer) == PCRE2_ERROR_BADDATA)
    return "unknown error";
  return reinterpret_cast<const char*>(buffer);
}

StatusCode Regex::Compile(const char* pattern, uint32_t options, const char* file, int line) {
  Reset();
  if (!pattern) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  pattern_ = pattern;

  uint32_t flags = 0;
  if (options & IgnoreCase) flags |= PCRE2_CASELESS;
  if (options & Multiline) flags |= PCRE2_MULTILINE;
  if (options & DotAll) flags |= PCRE2_DOTALL;
  if (options & Anchored) flags |= PCRE2_ANCHORED;
  if (options & Utf) flags |= PCRE2_UTF;
  int error = 0;
  PCRE2_SIZE offset = 0;
  code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(), flags,
                        &error, &offset, nullptr);
  if (code_) context_ = pcre2_match_context_create(nullptr);
  if (!code_ || !context_) {
    NV_LOG_AT(file, line, LogDebug, "Regex %s compilation error %d at offset %d: %s",
              pattern_.c_str(), error, static_cast<int>(offset), GetErrorMessage(error).c_str());
    Reset();
    NV_RETURN_TRACED(StatusCode::InvalidInput);
  }
  pcre2_set_match_limit(context_, kMatchLimit);
  pcre2_set_depth_limit(context_, kDepthLimit);
  // Without JIT support the pattern is simply interpreted.
  if (options & Jit) pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE);
  return StatusCode::Success;
}

int Regex::Run(const char* text, size_t length, std::vector<size_t>* offsets) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code_, nullptr);
  if (!data) return PCRE2_ERROR_NOMEMORY;
  const int result = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text), length, 0, 0, data,
                                 context_);
  if (result > 0 && offsets) {
    const PCRE2_SIZE* vector = pcre2_get_ovector_pointer(data);
    offsets->assign(vector, vector + 2 * result);
  }
  pcre2_match_data_free(data);
  return result;
}

StatusCode Regex::Judge(int result, const char* file, int line) const {
  if (result == PCRE2_ERROR_NOMATCH) return StatusCode::NotFound;
  if (result < 0) {
    NV_LOG_AT(file, line, LogDebug, "Failed to match regex %s, error %d: %s", pattern_.c_str(),
              result, GetErrorMessage(result).c_str());
    NV_RETURN_TRACED(result == PCRE2_ERROR_NOMEMORY ? StatusCode::OutOfMemory
                                                    : StatusCode::ExternalFailure);
  }
  if (result == 0) {
    uint32_t groups = 0;
    pcre2_pattern_info(code_, PCRE2_INFO_CAPTURECOUNT, &groups);
    NV_LOG_AT(file, line, LogDebug, "Too many results for %s, %d out of %d", pattern_.c_str(),
              result, static_cast<int>(groups + 1));
    NV_RETURN_TRACED(StatusCode::TooBig);
  }
  return StatusCode::Success;
}

StatusCode Regex::IsMatch(const char* text, size_t length, int& pairs, const char* file,
                          int line) const {
  pairs = 0;
  if (!code_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!text) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  const int result = Run(text, length, nullptr);
  const StatusCode status = Judge(result, file, line);
  if (status == StatusCode::Success) pairs = result;
  return status;
}

StatusCode Regex::Match(const char* text, size_t length, std::vector<std::string>& results,
                        const char* file, int line) const {
  results.clear();
  if (!code_) NV_RETURN_TRACED(StatusCode::InvalidState);
  if (!text) NV_RETURN_TRACED(StatusCode::InvalidParameter);
  std::vector<size_t> offsets;
  const StatusCode status = Judge(Run(text, length, &offsets), file, line);
  if (status != StatusCode::Success) return status;
  for (size_t i = 0; i + 1 < offsets.size(); i += 2) {
    const size_t start = offsets[i];
    const size_t end = offsets[i + 1];
    if (start == end) {
      results.emplace_back();
    } else if (end < start) {
      NV_RETURN_TRACED(StatusCode::NotSupported);
    } else if (start > length) {
      NV_RETURN_TRACED(StatusCode::UnknownExceptionOccurred);
    } else {
      results.emplace_back(text + start, std::min(end, length) - start);
    }
  }
  return StatusCode::Success;
}

bool Regex::IsFullMatch(const char* text, const char* pattern) {
  if (!text || !pattern) return false;
  const std::string anchored = std::string("^(?:") + pattern + ")$";
  Regex regex;
  if (regex.Compile(anchored.c_str(), 0) != StatusCode::Success) return false;
  int pairs = 0;
  return regex.IsMatch(text, strlen(text), pairs) == StatusCode::Success;
}
