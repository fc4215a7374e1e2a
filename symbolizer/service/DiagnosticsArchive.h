#pragma once

#include <memory>
#include <string>

#include "Error.h"

namespace symbolizer {

namespace tvqconfig {
class Service;
}

class NvaClientV2;

// An archive built in memory whose entries are stored uncompressed.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  trovex::Error Add(const std::string& name, const std::string& content);
  // The archive's bytes; nothing can be added afterwards.
  trovex::Result<std::string> Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The five runtime profiles as "<kind>.out": heap, allocs, the thread stacks, mutex, block.
void PprofDiagnostics(ZipWriter& zip);
trovex::Error inputDiagnostics(tvqconfig::Service& service, ZipWriter& zip);
trovex::Error outputDiagnostics(tvqconfig::Service& service, ZipWriter& zip);
// The profiles, then "input.yaml" and "output.yaml" with their secrets masked.
std::string DiagnosticsArchive(tvqconfig::Service& service);
// Registers the archive as "frame-symbolizer.zip" with the management agent.
void RegisterDefaultDiagnosticHook(NvaClientV2& client, std::shared_ptr<tvqconfig::Service> service);

}  // namespace symbolizer
