#pragma once

#include <string>

#include "StatusCode.h"

// Facts about the running agent that logs, documents and requests carry.
namespace Environment {

// "8.19.25" until a derived version is installed.
std::string GetVersion();
// Keeps at most 4095 bytes.
void SetVersion(const std::string& version);
// Made on the first call that succeeds and unchanged afterwards, so the version has to be
// settled before anything asks for the banner.
std::string GetVersionBanner();
// The banner the build supplies: version, build date, branch and commit.
const char* GetBuildBanner();
// The commit the program was built from: 40 lower-case hexadecimal digits, all zeros when the
// build could not tell.
std::string GetBuildCommit();
// The same rule for any text: itself when it is such an identifier, else the zeros.
std::string CommitOrZeros(const std::string& text);

// The machine word of uname: "x86" for i386 to i686, "x64" for x86_64 and amd64, "arm64" for
// aarch64 and arm64, anything else as uname reports it.
StatusCode ArchitectureName(std::string& name);
bool Is64BitSystem();
void InitArchitecture();
// "x86_64" on a 64-bit system (ARM included), "x86" otherwise.
const std::string& GetArchitecture();

bool IsInKubernetes();

}  // namespace Environment
