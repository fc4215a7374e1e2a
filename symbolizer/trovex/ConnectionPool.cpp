#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "Transport.h"

namespace trovex::norvanetransport {

namespace {

std::mutex& DebugMutex() {
  static std::mutex mutex;
  return mutex;
}
std::shared_ptr<DebuggingLogger>& DebugSlot() {
  static std::shared_ptr<DebuggingLogger> slot;
  return slot;
}

__attribute__((format(printf, 1, 2))) void Debugf(const char* format, ...) {
  auto logger = SharedDebugLogger();
  if (!logger) return;
  va_list args;
  va_start(args, format);
  char buffer[1024];
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  (void)logger->Logf(buffer);
}

// Durations with unit letters, as 2m0s or 1h4m0s.
std::string FormatSeconds(int64_t seconds) {
  std::string out;
  if (seconds < 0) {
    out += "-";
    seconds = -seconds;
  }
  if (seconds >= 3600) out += std::to_string(seconds / 3600) + "h";
  if (seconds >= 60) out += std::to_string(seconds / 60 % 60) + "m";
  out += std::to_string(seconds % 60) + "s";
  return out;
}

class SingleConnectionPool : public ConnectionPool {
 public:
  SingleConnectionPool(ConnectionPtr connection, std::shared_ptr<Metrics> metrics)
      : connection_(std::move(connection)), metrics_(std::move(metrics)) {}
  Result<ConnectionPtr> Next() override { return connection_; }
  Error OnFailure(const ConnectionPtr&) override { return {}; }
  Error OnSuccess(const ConnectionPtr&) override { return {}; }
  std::vector<Url> URLs() override { return {connection_->URL}; }

 private:
  ConnectionPtr connection_;
  std::shared_ptr<Metrics> metrics_;
};

class RoundRobinSelector : public Selector {
 public:
  Result<ConnectionPtr> Select(const std::vector<ConnectionPtr>& connections) override {
    std::lock_guard lock(mutex_);
    if (connections.empty()) return Error::New("no connection available");
    curr_ = (curr_ + 1) % static_cast<int64_t>(connections.size());
    return connections[static_cast<size_t>(curr_)];
  }

 private:
  std::mutex mutex_;
  int64_t curr_ = -1;
};

void RemoveLast(std::vector<ConnectionPtr>& list, const ConnectionPtr& connection) {
  auto it = std::find(list.rbegin(), list.rend(), connection);
  if (it != list.rend()) list.erase(std::next(it).base());
}

}  // namespace

class StatusConnectionPool : public ConnectionPool, public std::enable_shared_from_this<StatusConnectionPool> {
 public:
  StatusConnectionPool(std::vector<ConnectionPtr> live, std::shared_ptr<Selector> selector,
                       std::shared_ptr<Metrics> metrics, std::shared_ptr<Clock> clock)
      : live_(std::move(live)), selector_(std::move(selector)), metrics_(std::move(metrics)), clock_(std::move(clock)) {}

  Result<ConnectionPtr> Next() override {
    std::lock_guard lock(mutex_);
    if (!live_.empty()) return selector_->Select(live_);
    if (!dead_.empty()) {
      ConnectionPtr connection = dead_.back();
      dead_.pop_back();
      std::lock_guard connectionLock(connection->mutex);
      resurrect(connection, false);
      return connection;
    }
    return Error::New("no connection available");
  }

  Error OnSuccess(const ConnectionPtr& connection) override {
    {
      std::lock_guard connectionLock(connection->mutex);
      if (!connection->IsDead) return {};
    }
    std::lock_guard lock(mutex_);
    std::lock_guard connectionLock(connection->mutex);
    if (connection->IsDead) {
      connection->markAsHealthy();
      resurrect(connection, true);
    }
    return {};
  }

  Error OnFailure(const ConnectionPtr& connection) override {
    std::lock_guard lock(mutex_);
    {
      std::lock_guard connectionLock(connection->mutex);
      if (connection->IsDead) {
        Debugf("Already removed %s\n", connection->URL.Redacted().c_str());
        return {};
      }
      Debugf("Removing %s...\n", connection->URL.Redacted().c_str());
      connection->markAsDead(clock_->Now());
      scheduleResurrect(connection);
    }
    dead_.push_back(connection);
    std::sort(dead_.begin(), dead_.end(), [](const ConnectionPtr& a, const ConnectionPtr& b) {
      if (a == b) return false;
      int fa, fb;
      {
        std::lock_guard la(a->mutex);
        fa = a->Failures;
      }
      {
        std::lock_guard lb(b->mutex);
        fb = b->Failures;
      }
      return fa > fb;
    });
    auto it = std::find(live_.rbegin(), live_.rend(), connection);
    if (it == live_.rend()) return Error::New("connection not in live list");
    live_.erase(std::next(it).base());
    return {};
  }

  std::vector<Url> URLs() override {
    std::lock_guard lock(mutex_);
    std::vector<Url> urls;
    for (auto& c : live_) urls.push_back(c->URL);
    return urls;
  }

  std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> Lists() {
    std::lock_guard lock(mutex_);
    return {live_, dead_};
  }

  std::mutex mutex_;

 private:
  // Pool and connection locks held.
  void resurrect(const ConnectionPtr& connection, bool removeDead) {
    Debugf("Resurrecting %s\n", connection->URL.Redacted().c_str());
    connection->markAsLive();
    live_.push_back(connection);
    if (removeDead) RemoveLast(dead_, connection);
  }

  // Pool and connection locks held.
  void scheduleResurrect(const ConnectionPtr& connection) {
    double factor = std::min(connection->Failures - 1, 5);
    auto timeout = std::chrono::seconds(static_cast<int64_t>(60 * std::pow(2.0, factor)));
    auto left = std::chrono::duration_cast<std::chrono::seconds>(connection->DeadSince + timeout - clock_->Now());
    Debugf("Resurrect %s (failures=%d, factor=%1.1f, timeout=%s) in %s\n", connection->URL.Redacted().c_str(),
           connection->Failures, factor, FormatSeconds(timeout.count()).c_str(), FormatSeconds(left.count()).c_str());
    std::weak_ptr<StatusConnectionPool> weak = shared_from_this();
    clock_->AfterFunc(timeout, [weak, connection] {
      auto pool = weak.lock();
      if (!pool) return;
      std::lock_guard lock(pool->mutex_);
      std::lock_guard connectionLock(connection->mutex);
      if (connection->IsDead) {
        pool->resurrect(connection, true);
      } else {
        Debugf("Already resurrected %s\n", connection->URL.Redacted().c_str());
      }
    });
  }

  std::vector<ConnectionPtr> live_;
  std::vector<ConnectionPtr> dead_;
  std::shared_ptr<Selector> selector_;
  std::shared_ptr<Metrics> metrics_;
  std::shared_ptr<Clock> clock_;
};

std::shared_ptr<DebuggingLogger> SharedDebugLogger() {
  std::lock_guard lock(DebugMutex());
  return DebugSlot();
}

void SetSharedDebugLogger(std::shared_ptr<DebuggingLogger> logger) {
  std::lock_guard lock(DebugMutex());
  DebugSlot() = std::move(logger);
}

void Connection::markAsDead(Clock::TimePoint now) {
  IsDead = true;
  if (DeadSince == Clock::TimePoint{}) DeadSince = now;
  ++Failures;
}

void Connection::markAsLive() { IsDead = false; }

void Connection::markAsHealthy() {
  IsDead = false;
  DeadSince = Clock::TimePoint{};
  Failures = 0;
}

std::string Connection::String() {
  std::lock_guard lock(mutex);
  // Appended piece by piece: GCC 12 at -O3 reports a false overlap (-Wrestrict) in the chain of +.
  std::string text = "<";
  text += URL.Redacted();
  text += "> dead=";
  text += IsDead ? "true" : "false";
  text += " failures=";
  text += std::to_string(Failures);
  return text;
}

std::shared_ptr<ConnectionPool> NewSingleConnectionPool(ConnectionPtr connection, std::shared_ptr<Metrics> metrics) {
  return std::make_shared<SingleConnectionPool>(std::move(connection), std::move(metrics));
}

std::shared_ptr<ConnectionPool> NewStatusConnectionPool(std::vector<ConnectionPtr> live, std::shared_ptr<Selector> selector,
                                                        std::shared_ptr<Metrics> metrics, std::shared_ptr<Clock> clock) {
  if (!selector) selector = NewRoundRobinSelector();
  if (!clock) clock = Clock::System();
  return std::make_shared<StatusConnectionPool>(std::move(live), std::move(selector), std::move(metrics), std::move(clock));
}

std::shared_ptr<Selector> NewRoundRobinSelector() { return std::make_shared<RoundRobinSelector>(); }

std::pair<std::vector<ConnectionPtr>, std::vector<ConnectionPtr>> PoolLists(ConnectionPool& pool) {
  if (auto* status = dynamic_cast<StatusConnectionPool*>(&pool)) return status->Lists();
  return {};
}

// Discovery takes the pool's own lock while it swaps pools.
std::mutex* PoolMutex(ConnectionPool& pool) {
  if (auto* status = dynamic_cast<StatusConnectionPool*>(&pool)) return &status->mutex_;
  return nullptr;
}

}  // namespace trovex::norvanetransport
