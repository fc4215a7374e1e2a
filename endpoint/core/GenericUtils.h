#pragma once

#include <filesystem>
#include <string>

#include "StatusCode.h"

// Path helpers that the agent uses in place of raw file-system calls. Names are bytes.
namespace GenericUtils {

// The last component when it is a file name; empty for a path ending in a slash or a root.
StatusCode GetFileName(const std::filesystem::path& path, std::filesystem::path& name);
// The parent of a path with a file name, else the path itself; never the root alone (empty).
StatusCode GetParentPath(const std::filesystem::path& path, std::filesystem::path& parent);
// first / second by the path rules: an absolute second replaces first. Only for names the agent
// chose; an outside name goes through SafeJoin.
StatusCode JoinPath(const std::filesystem::path& first, const std::filesystem::path& second,
                    std::filesystem::path& joined);
// Joins a name from outside onto a base folder so that the result stays below it: the name
// must be relative and free of ".." components (InvalidParameter otherwise). The check is
// lexical; links inside the base are the caller's concern.
StatusCode SafeJoin(const std::filesystem::path& base, const std::filesystem::path& name,
                    std::filesystem::path& joined);
// Follows links; any failure counts as false.
bool IsDirectory(const std::filesystem::path& path);
StatusCode GetExecutablePath(std::filesystem::path& path);
// A-Z lowered, every other byte (0x80 up included) kept.
StatusCode ToLowerCopy(const std::string& text, std::string& lowered);
// A fresh name that does not exist yet, in a new owner-only folder of its own below the
// temporary directory, so that nobody else can take the name before the caller creates the
// file. The caller removes that folder (the name's parent) when done.
StatusCode MakeTemporaryName(std::filesystem::path& path, const std::string& prefix);

}  // namespace GenericUtils
