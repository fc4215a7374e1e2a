#pragma once

#include <functional>
#include <string>

// Runs the body in a forked child that has its own mount namespace and a fresh tmpfs on a
// scratch folder, handed to the body as its root: what the body mounts, chowns or breaks is
// gone with the child. The child's failed checks are printed and fail the calling test.
void RunInPrivateTmpfs(const std::function<void(const std::string& root)>& body);
