#pragma once

#include <map>
#include <string>

#include "PerfProbe.h"

// The probe tables of the kprobe mode, one per watcher, with the handlers left unset: each
// watcher binds its own by probe name.
namespace PerfProbeTables {

std::string EventName(const std::string& probeName);

// Sets the handler of every row the map names.
void BindByName(ProbeTable& table, const std::map<std::string, PerfRecordHandler>& handlers);

ProbeTable File();
ProbeTable Descriptor();
// The open pair that replaces the first two descriptor rows on kernels with do_sys_openat2.
ProbeTable OpenAt2Pair();
// Sixteen rows; the last two are dropped on kernels without execveat.
ProbeTable Process();
// Twenty-eight rows; the last is dropped on kernels without tcp_sendpage.
ProbeTable Network();
ProbeTable Leader();

// The __x64_ form of fetch arguments: registers read through the saved registers.
std::string SavedRegisterArguments(const std::string& arguments);

// The filter of the fsnotify probe.
extern const char* const kFsnotifyFilter;

}  // namespace PerfProbeTables
