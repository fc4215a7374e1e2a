#include "DiagnosticsArchive.h"

#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "Log.h"
#include "Pprof.h"
#include "ServiceConfig.h"
#include "Symbolizer.h"

namespace symbolizer {

namespace {
std::string ZipErrorText(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  return text;
}
}  // namespace

struct ZipWriter::Impl {
  zip_source_t* buffer = nullptr;
  zip_t* archive = nullptr;
  std::string failed;

  ~Impl() {
    if (archive) zip_discard(archive);
    if (buffer) zip_source_free(buffer);
  }
};

ZipWriter::ZipWriter() : impl_(std::make_unique<Impl>()) {
  zip_error_t error;
  zip_error_init(&error);
  impl_->buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!impl_->buffer) {
    impl_->failed = ZipErrorText(&error);
    return;
  }
  zip_source_keep(impl_->buffer);  // outlives the archive, which releases its own reference
  impl_->archive = zip_open_from_source(impl_->buffer, ZIP_TRUNCATE, &error);
  if (!impl_->archive) impl_->failed = ZipErrorText(&error);
  zip_error_fini(&error);
}

ZipWriter::~ZipWriter() = default;

trovex::Error ZipWriter::Add(const std::string& name, const std::string& content) {
  if (!impl_->archive) return trovex::Error::New(impl_->failed.empty() ? "zip: archive closed" : impl_->failed);
  void* copy = std::malloc(content.size() ? content.size() : 1);
  if (!copy) return trovex::Error::New("zip: out of memory");
  std::memcpy(copy, content.data(), content.size());
  zip_source_t* data = zip_source_buffer(impl_->archive, copy, content.size(), 1);
  if (!data) {
    std::free(copy);
    return trovex::Error::New(zip_strerror(impl_->archive));
  }
  zip_int64_t index = zip_file_add(impl_->archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(data);
    return trovex::Error::New(zip_strerror(impl_->archive));
  }
  if (zip_set_file_compression(impl_->archive, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0) != 0) {
    return trovex::Error::New(zip_strerror(impl_->archive));
  }
  return {};
}

trovex::Result<std::string> ZipWriter::Finish() {
  if (!impl_->archive) return trovex::Error::New(impl_->failed.empty() ? "zip: archive closed" : impl_->failed);
  if (zip_close(impl_->archive) != 0) {
    std::string text = zip_strerror(impl_->archive);
    zip_discard(impl_->archive);
    impl_->archive = nullptr;
    return trovex::Error::New(text);
  }
  impl_->archive = nullptr;
  zip_source_t* src = impl_->buffer;
  if (zip_source_open(src) != 0) return trovex::Error::New("zip: cannot read the archive back");
  std::string out;
  char chunk[65536];
  for (zip_int64_t n; (n = zip_source_read(src, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  zip_source_close(src);
  return out;
}

void PprofDiagnostics(ZipWriter& zip) {
  for (const char* kind : {"heap", "allocs", "threads", "mutex", "block"}) {
    std::string name = std::string(kind) + ".out";
    auto profile = agent::pprof::Lookup(kind);
    if (!profile.ok()) log::Errorf("Failed to get profile for %s: %s", kind, profile.error().Message().c_str());
    if (trovex::Error err = zip.Add(name, profile.ok() ? profile.value() : std::string())) {
      log::Errorf("Failed to create input for %s: %s", kind, err.Message().c_str());
    }
  }
}

namespace {
trovex::Error YamlEntry(const char* name, trovex::Error (*write)(std::ostream&, tvqconfig::Service&),
                        tvqconfig::Service& service, ZipWriter& zip) {
  std::ostringstream yaml;
  if (trovex::Error err = write(yaml, service)) return err;
  if (trovex::Error err = zip.Add(name, yaml.str())) return trovex::Error::Wrap(err, "failed to create input");
  return {};
}
}  // namespace

trovex::Error inputDiagnostics(tvqconfig::Service& service, ZipWriter& zip) {
  return YamlEntry("input.yaml", tvqconfig::InputToYAML, service, zip);
}

trovex::Error outputDiagnostics(tvqconfig::Service& service, ZipWriter& zip) {
  return YamlEntry("output.yaml", tvqconfig::OutputToYAML, service, zip);
}

std::string DiagnosticsArchive(tvqconfig::Service& service) {
  ZipWriter zip;
  PprofDiagnostics(zip);
  if (trovex::Error err = inputDiagnostics(service, zip)) log::Errorf("Adding input config to diagnostic: %s", err.Message().c_str());
  if (trovex::Error err = outputDiagnostics(service, zip)) {
    log::Errorf("Adding output config to diagnostic: %s", err.Message().c_str());
  }
  auto bytes = zip.Finish();
  if (!bytes.ok()) {
    log::Errorf("Closing the diagnostics archive: %s", bytes.error().Message().c_str());
    return "";
  }
  return bytes.value();
}

void RegisterDefaultDiagnosticHook(NvaClientV2& client, std::shared_ptr<tvqconfig::Service> service) {
  client.RegisterDiagnosticHook(tvqconfig::kServiceName, "zip archive with diagnostic data for the service",
                                std::string(tvqconfig::kServiceName) + ".zip", "zip archive",
                                [service] { return DiagnosticsArchive(*service); });
}

}  // namespace symbolizer
