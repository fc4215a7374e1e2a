// A tracefs folder that behaves like the kernel's for the lines the kprobe mode writes: a line
// appended to kprobe_events makes events/kprobes/<name>/{id,format,filter}, "-:" removes it.
#pragma once

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PerfProbe.h"
#include "support/ScratchDir.h"

class FakeTraceFs {
 public:
  static constexpr long kTracefsMagic = 0x74726163;

  FakeTraceFs() {
    std::filesystem::create_directories(dir_ / "tracing/events/kprobes");
    dir_.Put("tracing/kprobe_events", "");
    dir_.Put("tracing/available_filter_functions",
             "secure_tcp_seq\ninet_bind_hash\ntcp_sendpage\n");
    dir_.Put("kallsyms",
             "ffffffff81000000 T __x64_sys_unlinkat\nffffffffa1b2c3d4 T inet_release\n"
             "ffffffff81000010 t inet_release_sock\n");
  }

  std::string Root() const { return dir_ / "tracing"; }
  const ScratchDir& Dir() const { return dir_; }

  // The seams over this folder; tests change the members before making the manager.
  std::shared_ptr<KprobeSystem> System() {
    auto s = std::make_shared<KprobeSystem>();
    s->tracefsCandidates = {Root()};
    s->debugfsMountPoint = dir_ / "debug";
    s->debugfsTracing = dir_ / "debug/tracing";
    s->kallsyms = dir_ / "kallsyms";
    s->statfsCall = [this](const char*, struct statfs* out) {
      out->f_type = magic;
      return 0;
    };
    s->mountDebugfs = [this](const char* target) {
      mounts.push_back(target);
      return mountResult;
    };
    s->umount = [this](const char* target) {
      unmounts.push_back(target);
      return 0;
    };
    s->write = [this](const std::string& path, const std::string& text) {
      return Write(path, text);
    };
    s->hasExecveat = [this] { return execveat; };
    s->kernelRelease = [this](std::string& out) {
      out = release;
      return StatusCode(StatusCode::Success);
    };
    s->credOffsets = [this](int32_t& uid, int32_t& capInheritable) {
      uid = credUid;
      capInheritable = credCapInheritable;
    };
    return s;
  }

  // Every write, as "path-relative-to-root: text".
  std::vector<std::string> writes;
  std::vector<std::string> mounts;
  std::vector<std::string> unmounts;
  long magic = kTracefsMagic;
  int mountResult = -1;
  bool execveat = true;
  std::string release = "6.1.0-18-amd64";
  int32_t credUid = 4;
  int32_t credCapInheritable = 40;
  // A write whose text contains this fails as the kernel refuses a line.
  std::string refuse;

  std::vector<std::string> Listing() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadWhole(Root() + "/kprobe_events"));
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  bool Defined(const std::string& event) const {
    return std::filesystem::exists(Root() + "/events/kprobes/" + event + "/id");
  }

 private:
  static std::string FieldLine(const std::string& type, const std::string& name, int offset,
                               int size, int isSigned) {
    return "\tfield:" + type + " " + name + ";\toffset:" + std::to_string(offset) +
           ";\tsize:" + std::to_string(size) + ";\tsigned:" + std::to_string(isSigned) + ";\n";
  }

  // The format the kernel would show for a definition line.
  static std::string FormatOf(const std::string& event, uint32_t id, const std::string& line) {
    std::string text = "name: " + event + "\nID: " + std::to_string(id) + "\nformat:\n";
    text += FieldLine("unsigned short", "common_type", 0, 2, 0);
    text += FieldLine("unsigned char", "common_flags", 2, 1, 0);
    text += FieldLine("unsigned char", "common_preempt_count", 3, 1, 0);
    text += FieldLine("int", "common_pid", 4, 4, 1);
    text += "\n";
    int at = 8;
    if (line[0] == 'r') {
      text += FieldLine("unsigned long", "__probe_func", at, 8, 0);
      text += FieldLine("unsigned long", "__probe_ret_ip", at + 8, 8, 0);
      at += 16;
    } else {
      text += FieldLine("unsigned long", "__probe_ip", at, 8, 0);
      at += 8;
    }
    std::istringstream words(line);
    std::string word;
    words >> word >> word;  // the name and the symbol
    while (words >> word) {
      const size_t eq = word.find('=');
      const size_t colon = word.rfind(':');
      const std::string name = word.substr(0, eq);
      const std::string type = colon == std::string::npos || colon < eq ? "u64" : word.substr(colon + 1);
      const int size = type == "u16" ? 2 : (type == "u32" || type == "s32" || type == "string") ? 4 : 8;
      const int isSigned = type[0] == 's' && type != "string" ? 1 : 0;
      text += FieldLine(type == "string" ? "__data_loc char[]" : type, name, at, size, isSigned);
      at += size;
    }
    return text + "\nprint fmt: \"\"\n";
  }

  StatusCode Write(const std::string& path, const std::string& text) {
    writes.push_back(path.substr(Root().size() + 1) + ": " + text);
    if (!refuse.empty() && text.find(refuse) != std::string::npos) {
      return StatusCode::FileWriteFailed;
    }
    if (path != Root() + "/kprobe_events") {
      return WriteTraceFsFile(path, text);
    }
    const std::string kind = text.substr(0, 2);
    const size_t slash = text.find('/');
    const size_t end = text.find(' ');
    const std::string event = text.substr(slash + 1, end == std::string::npos ? std::string::npos : end - slash - 1);
    const std::string eventDir = Root() + "/events/kprobes/" + event;
    std::vector<std::string> lines = Listing();
    if (kind == "-:") {
      if (!std::filesystem::exists(eventDir)) {
        return StatusCode::FileWriteFailed;
      }
      std::filesystem::remove_all(eventDir);
      std::string kept;
      for (const auto& l : lines) {
        if (l.find("kprobes/" + event + " ") == std::string::npos) kept += l + "\n";
      }
      WriteListing(kept);
      return StatusCode::Success;
    }
    if (std::filesystem::exists(eventDir)) {
      return StatusCode::FileWriteFailed;
    }
    std::filesystem::create_directories(eventDir);
    const uint32_t id = nextId_++;
    dir_.Put("tracing/events/kprobes/" + event + "/id", std::to_string(id) + "\n");
    dir_.Put("tracing/events/kprobes/" + event + "/format", FormatOf(event, id, text));
    dir_.Put("tracing/events/kprobes/" + event + "/filter", "none\n");
    std::string all;
    for (const auto& l : lines) all += l + "\n";
    WriteListing(all + text + "\n");
    return StatusCode::Success;
  }

  void WriteListing(const std::string& text) {
    std::FILE* f = std::fopen((Root() + "/kprobe_events").c_str(), "w");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  ScratchDir dir_;
  uint32_t nextId_ = 1000;
};
