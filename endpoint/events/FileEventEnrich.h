#pragma once

#include <memory>

#include "Event.h"
#include "ProcessCacheEntry.h"

// Completes a file event: category and texts by opcode, extensions of the new and old paths,
// and the acting process's identity from its cache entry. An event whose process is not
// cached keeps its own fields and is still sent.
namespace FileEventEnrich {

StatusCode Enrich(const std::shared_ptr<FileEvent>& event,
                  const std::shared_ptr<ProcessCacheEntry>& entry);

}  // namespace FileEventEnrich
