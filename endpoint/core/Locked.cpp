#include "Locked.h"

#include <utility>

std::string LockedString::Get() const {
  ReadLocked hold(lock_);
  return text_;
}

void LockedString::Set(const std::string& text) {
  if (&text == &text_) return;
  WriteLocked hold(lock_);
  text_ = text;
  version_.fetch_add(1, std::memory_order_release);
}

void LockedString::Set(std::string&& text) {
  if (&text == &text_) return;
  WriteLocked hold(lock_);
  text_ = std::move(text);
  version_.fetch_add(1, std::memory_order_release);
}

std::vector<std::string> LockedStringList::Get() const {
  ReadLocked hold(lock_);
  return texts_;
}

void LockedStringList::Set(std::vector<std::string> texts) {
  WriteLocked hold(lock_);
  texts_.swap(texts);
  version_.fetch_add(1, std::memory_order_release);
}

bool LockedFlag::Get() const {
  ReadLocked hold(lock_);
  return value_ != 0;
}

void LockedFlag::Set(bool value) {
  WriteLocked hold(lock_);
  value_ = value ? 1 : 0;
}

int64_t LockedNumber::Get() const {
  ReadLocked hold(lock_);
  return value_;
}

void LockedNumber::Set(int64_t value) {
  WriteLocked hold(lock_);
  value_ = value;
}

int64_t LockedTime::Get() const {
  ReadLocked hold(lock_);
  return seconds_;
}

void LockedTime::Set(int64_t seconds) {
  WriteLocked hold(lock_);
  seconds_ = seconds;
}
