#include "EventSources.h"

void FdTracker::Refresh(int32_t fd) {
  const auto found = byFd_.find(fd);
  if (found != byFd_.end()) order_.splice(order_.end(), order_, found->second);
}

void FdTracker::Store(int32_t fd, const std::string& path) {
  const auto found = byFd_.find(fd);
  if (found != byFd_.end()) {
    found->second->second = path;
    order_.splice(order_.end(), order_, found->second);
    return;
  }
  if (capacity_ == 0) return;
  if (byFd_.size() >= capacity_) {
    Refresh(kWorkingDirectory);
    Refresh(kRootDirectory);
    byFd_.erase(order_.front().first);
    order_.pop_front();
  }
  order_.emplace_back(fd, path);
  byFd_[fd] = std::prev(order_.end());
}

bool FdTracker::Find(int32_t fd, std::string& path) const {
  const auto found = byFd_.find(fd);
  if (found == byFd_.end()) return false;
  path = found->second->second;
  return true;
}

EventSources& EventSources::Instance() {
  static EventSources instance;
  return instance;
}
