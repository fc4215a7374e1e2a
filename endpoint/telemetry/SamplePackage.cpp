#include "CloudServices.h"
#include "CompressLib.h"
#include "File.h"
#include "Log.h"
#include "TraceStatus.h"

namespace {

constexpr int kPackageLevel = 6;

StatusCode WriteSampleText(const std::string& path, const std::string& text) {
  return File::WriteFile(path, text.data(), text.size());
}

}  // namespace

StatusCode CloudServices::PackSample(SampleCollection& collection) {
  if (collection.packed) return collection.status;
  std::string alertPath, dataPath, errorPath;
  StatusCode status = MakeTempPath("alert.json", alertPath);
  if (status == StatusCode::Success) status = WriteSampleText(alertPath, collection.alert.ToJson());
  for (SampleRequest& sample : collection.samples) {
    if (status != StatusCode::Success) break;
    status = MakeTempPath("sample.zip", sample.packagePath);
    if (status == StatusCode::Success) status = MakeTempPath("data.json", dataPath);
    if (status == StatusCode::Success) status = MakeTempPath("error.txt", errorPath);
    if (status == StatusCode::Success) {
      status = CompressLib::ZipAddFile(alertPath, sample.packagePath, "alert.json", kPackageLevel,
                                       true, nullptr);
    }
    if (status == StatusCode::Success) {
      Value::Map data;
      data.SetString("full_file_path", sample.filePath);
      data.SetU64("full_file_size", sample.fileSize);
      data.SetBool("is_chunk_upload", sample.isChunkUpload);
      data.SetU64("offset", sample.offset);
      data.SetU64("length", sample.length);
      data.SetString("encryption", sample.encryption);
      status = WriteSampleText(dataPath, data.ToJson());
      if (status == StatusCode::Success) {
        status = CompressLib::ZipAddFile(dataPath, sample.packagePath, "data.json", kPackageLevel,
                                         true, nullptr);
      }
      File::Remove(dataPath);
    }
    if (status != StatusCode::Success) break;
    if (!sample.errorText.empty()) {
      status = WriteSampleText(errorPath, sample.errorText);
      if (status == StatusCode::Success) {
        status = CompressLib::ZipAddFile(errorPath, sample.packagePath, "error.txt",
                                         kPackageLevel, true, nullptr);
      }
      File::Remove(errorPath);
    } else {
      status = CompressLib::ZipAddFile(sample.samplePath, sample.packagePath, "sample.bin",
                                       kPackageLevel, true, nullptr);
    }
  }
  if (status != StatusCode::Success) NV_TRACE_CLEANUP(status);
  for (SampleRequest& sample : collection.samples) {
    if (!sample.samplePath.empty()) File::Remove(sample.samplePath);
    sample.samplePath.clear();
  }
  if (!alertPath.empty()) File::Remove(alertPath);
  collection.packed = true;
  collection.status = status;
  return status;
}
