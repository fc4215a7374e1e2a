#include "Usage.h"

#include <cstdarg>
#include <cstdio>

#include "Environment.h"

namespace Usage {

namespace {

constexpr const char* kProgram = "norvane-endpoint";

__attribute__((format(printf, 1, 2))) void Write(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void Option(const char* name, const char* text) { Write("        %-20s %s\n", name, text); }
void CommonOption(const char* name, const char* text) { Write("    %-20s %s\n", name, text); }
void Abbreviation(const char* name, const char* text) { Write("            %-10s %s\n", name, text); }

}  // namespace

void PrintUsage() {
  Write("Norvane Zivededi %s\n", Environment::GetVersion().c_str());
  Write("https://www.norvane.com\n");
  Write("\n");
  Write("Usage: %s command [sub-command] [common options]\n", kProgram);
  Write("\n");
  Write("commands:\n");
  Write("    version\n");
  Write("        description: print version details\n");
  Write("\n");
  Write("    install\n");
  Option("--resources", "install resources zip");
  Option("--upgrade", "upgrade existing installation");
  Option("--no-system-services", "do not install system services");
  Write("        description: install Norvane Zivededi\n");
  Write("\n");
  Write("    uninstall\n");
  Write("        description: uninstall Norvane Zivededi\n");
  Write("\n");
  Write("    run\n");
  Write("        description: run %s as foreground process\n", kProgram);
  Write("                     if no other instance is already running\n");
  Write("\n");
  Write("    memorydump\n");
  Option("--compress", "compress saved memory dump");
  Option("--timeout", "default 60 seconds");
  Write("        description: collect Zivededi's service memory dump\n");
  Write("\n");
  Write("    send\n");
  Option("metadata", "send off-schedule metrics");
  Write("        description: send requested document to the stack\n");
  Write("\n");
  Write("    inspect\n");
  Write("        description: inspect endpoint configuration\n");
  Write("\n");
  Write("    status\n");
  Option("--output", "output format");
  Option("", "[human, full, json]");
  Write("        description: endpoint status\n");
  Write("\n");
  Write("    test\n");
  Option("output", "test if Zivededi can connect to remote resources");
  Write("        description: perform requested test\n");
  Write("\n");
  Write("    diagnostics\n");
  Write("        description: collect diagnostics\n");
  Write("\n");
  Write("    top\n");
  Option("--interval", "data collection interval, default 5 sec");
  Option("--limit", "collect given number of updates");
  Option("--normalized", "normalize values to 100% on multi-CPU systems");
  Write("        description: top shows a breakdown of the executables that triggered\n");
  Write("                     Zivededi CPU usage within the last interval, multiple\n");
  Write("                     instances are grouped together\n");
  Write("        column abbreviations:\n");
  static constexpr const char* kAbbreviations[][2] = {
      {"MLWR", "Malware Protection"},
      {"NET", "Network Events"},
      {"PROC", "Process Events"},
      {"FILE", "File Events"},
      {"REG", "Registry Events"},
      {"DNS", "DNS Events"},
      {"LIB", "Library Load Events"},
      {"AUTH", "Authentication Events"},
      {"CRED", "Credential Access Events"},
      {"RANSOM", "Ransomware Protection"},
      {"API", "ETW API Events"},
      {"PROC INJ", "Process Injection"},
      {"MEM SCAN", "Memory Scanning"},
      {"BHVR", "Malicious Behavior Protection"},
      {"DIAG BHVR", "Diagnostic Malicious Behavior Protection"},
  };
  for (const auto& row : kAbbreviations) Abbreviation(row[0], row[1]);
  Write("\n");
  Write("\n");
  Write("common options:\n");
  CommonOption("--log", "enable log output");
  CommonOption("", "[stdout,stderr,syslog,file]");
  CommonOption("--log-level", "logging level");
  CommonOption("", "[error,info,debug]");
  Write("\n");
  Write("\n");
  Write("examples:\n");
  Write("    %s top --limit 6\n", kProgram);
  Write("    %s diagnostics --log stdout\n", kProgram);
}

}  // namespace Usage
