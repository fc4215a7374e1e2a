#include "Context.h"

namespace trovex {

ContextPtr Context::Background() {
  static const ContextPtr background = std::make_shared<Context>();
  return background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>();
  if (!parent) return child;
  child->deadline_ = parent->deadline_;
  Error inherited;
  {
    std::lock_guard lock(parent->mutex_);
    if (parent->err_) {
      inherited = parent->err_;
    } else {
      // A parent that lives long (the background, the service's) would keep every child's
      // memory through its weak reference: the ended ones go before the list grows.
      auto& children = parent->children_;
      if (children.size() == children.capacity()) {
        std::erase_if(children, [](const std::weak_ptr<Context>& c) { return c.expired(); });
      }
      children.push_back(child);
    }
  }
  if (inherited) child->End(inherited);
  return child;
}

ContextPtr Context::WithTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  auto child = WithCancel(parent);
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
  if (!child->deadline_ || deadline < *child->deadline_) child->deadline_ = deadline;
  return child;
}

size_t Context::HeldChildren() {
  std::lock_guard lock(mutex_);
  return children_.size();
}

Error Context::Err() {
  std::lock_guard lock(mutex_);
  if (!err_ && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    err_ = Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  return err_;
}

void Context::Cancel() { End(Error::New("context canceled", ErrorKind::Canceled)); }

void Context::End(const Error& error) {
  std::vector<std::weak_ptr<Context>> children;
  {
    std::lock_guard lock(mutex_);
    if (err_) return;
    err_ = error;
    children.swap(children_);
  }
  changed_.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) child->End(error);
  }
}

Error Context::WaitFor(std::chrono::nanoseconds duration) {
  auto until = std::chrono::steady_clock::now() +
               std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
  std::unique_lock lock(mutex_);
  while (!err_) {
    auto limit = until;
    if (deadline_ && *deadline_ < limit) limit = *deadline_;
    if (std::chrono::steady_clock::now() >= limit) break;
    changed_.wait_until(lock, limit);
  }
  if (!err_ && deadline_ && std::chrono::steady_clock::now() >= *deadline_) {
    err_ = Error::New("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  return err_;
}

}  // namespace trovex
