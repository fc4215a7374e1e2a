#include "FileEventEnrich.h"

#include <string>
#include <string_view>

#include "FieldAccess.h"
#include "Log.h"

namespace FileEventEnrich {
namespace {

struct OpcodeTexts {
  uint32_t opcode;
  const char* type;
  const char* action;
};

constexpr OpcodeTexts kOpcodeTexts[] = {
    {0, "creation", "creation"},      {1, "change", "modification"},
    {2, "deletion", "deletion"},      {3, "change", "rename"},
    {4, "change", "overwrite"},       {5, "access", "open"},
    {7, "change", "extended_attributes_delete"}, {8, "change", "mount"},
};

// The extension of the path's last component without its dot, as std::filesystem reads it
// (none for "." and "..", nor for a leading dot alone); false when it has none. Without a
// path object: it would split every component on each file event.
bool ExtensionOf(const FileSystemPath& path, std::string& extension) {
  std::string_view name = path.Text();
  if (const size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  if (name == "." || name == "..") return false;
  const size_t dot = name.rfind('.');
  if (dot == 0 || dot == std::string_view::npos) return false;
  extension.assign(name.substr(dot + 1));
  return true;
}

void Append(TextList list, const char* text, void (Event::*set)(TextList&&), Event& event) {
  list.emplace_back(text);
  (event.*set)(std::move(list));
}

}  // namespace

StatusCode Enrich(const std::shared_ptr<FileEvent>& shared,
                  const std::shared_ptr<ProcessCacheEntry>& entry) {
  if (!shared) {
    NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    return StatusCode::UnexpectedFailure;
  }
  FileEvent& event = *shared;
  TextList categories = event.HasEventCategory() ? event.GetEventCategory() : TextList{};
  categories.insert(categories.begin(), "file");
  event.SetEventCategory(std::move(categories));
  event.SetEventDocType(2);
  event.SetEventMessage(std::string("Zivededi file event"));
  if (!event.HasEventOutcome()) event.SetEventOutcome(std::string("unknown"));
  std::string extension;
  if (!event.HasFileExtension() && event.HasFilePath() && ExtensionOf(event.GetFilePath(), extension))
    event.SetFileExtension(extension);
  if (!event.HasOldFileExtension() && event.HasOldFilePath() &&
      ExtensionOf(event.GetOldFilePath(), extension))
    event.SetOldFileExtension(extension);
  if (event.HasOpcode()) {
    const uint32_t opcode = event.GetOpcode();
    const OpcodeTexts* found = nullptr;
    for (const OpcodeTexts& row : kOpcodeTexts)
      if (row.opcode == opcode) found = &row;
    if (found != nullptr) {
      Append(event.HasEventTypeKds() ? event.GetEventTypeKds() : TextList{}, found->type,
             &Event::SetEventTypeKds, event);
      Append(event.HasEventAction() ? event.GetEventAction() : TextList{}, found->action,
             &Event::SetEventAction, event);
    } else {
      NV_LOG(LogTrace, "Unsupported File Event type: [%d]", static_cast<int>(opcode));
      NV_TRACE_CLEANUP(StatusCode::UnexpectedFailure);
    }
  }
  if (entry) {
    FieldAccess::CopyProcessContext(event, *entry);
  } else {
    NV_LOG(LogInfo, "Enriching File event failed to retrieve process (%d) from cache",
           event.HasPid() ? event.GetPid() : 0);
  }
  return StatusCode::Success;
}

}  // namespace FileEventEnrich
