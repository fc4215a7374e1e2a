#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

#include "FileCache.h"
#include "support/ScratchDir.h"
#include "support/SettledChange.h"

// cache.db in a fresh owner-only folder of its own; stopped at the end.
class FileCacheFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    FileCache::GetSettings().stateDirectory = state_.Path();
    db_ = FileCache::DatabasePath();
  }
  void TearDown() override {
    FileCache::Stop();
    FileCache::GetSettings().stateDirectory.clear();
  }

  std::shared_ptr<Database> Current() {
    ReadLocked locked(FileCache::State().lock);
    return FileCache::State().current;
  }

  ScratchDir state_;
  ScratchDir files_;
  std::string db_;
};
