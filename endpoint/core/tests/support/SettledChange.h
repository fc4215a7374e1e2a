#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "FileSystem.h"

// Waits until the file's last change is settled (FileSystem::ChangeSettled), so that what is
// stored for its version now is kept for it.
inline void WaitUntilChangeSettled(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  FileInfo info;
  for (;;) {
    ASSERT_EQ(FileSystem::StatPath(path, info, true, -1), StatusCode::Success);
    if (FileSystem::ChangeSettled(info.changed, info.observed)) return;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << path << " does not settle";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}
