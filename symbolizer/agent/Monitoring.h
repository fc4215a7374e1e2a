#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace agent::monitoring {

enum class Mode : uint8_t { Reported = 0, Full = 1 };
std::string String(Mode mode);

struct Options {
  bool publishExpvar = false;
  Mode mode = Mode::Full;
};
using Option = std::function<void(Options&)>;
Option PublishExpvar();
Option DoNotReport();

class Var {
 public:
  virtual ~Var() = default;
  virtual std::string Kind() const = 0;
};

class Uint : public Var {
 public:
  uint64_t Get() const { return value_.load(); }
  void Inc() { value_.fetch_add(1); }
  void Dec() { value_.fetch_sub(1); }
  void Add(uint64_t n) { value_.fetch_add(n); }
  std::string Kind() const override { return "*monitoring.Uint"; }

 private:
  std::atomic<uint64_t> value_{0};
};

// A level of dotted names; conflicts in names are programming errors that stop the program.
class Registry : public Var, public std::enable_shared_from_this<Registry> {
 public:
  Registry(std::string name, std::shared_ptr<const Options> options)
      : name_(std::move(name)), opts_(std::move(options)) {}

  std::shared_ptr<Registry> NewRegistry(const std::string& name, const std::vector<Option>& options = {});
  void Add(const std::string& name, std::shared_ptr<Var> var, Mode mode);
  std::shared_ptr<Var> Get(const std::string& name) const;
  std::shared_ptr<Registry> GetRegistry(const std::string& name) const;
  const std::string& Name() const { return name_; }
  std::shared_ptr<const Options> Opts() const { return opts_; }
  std::string Kind() const override { return "*monitoring.Registry"; }

 private:
  struct Entry {
    std::shared_ptr<Var> var;
    Mode mode;
  };
  std::string AddParts(const std::vector<std::string>& parts, size_t at, std::shared_ptr<Var> var,
                       std::shared_ptr<const Options> options);

  const std::string name_;
  const std::shared_ptr<const Options> opts_;
  mutable std::shared_mutex mutex_;
  std::map<std::string, Entry> entries_;
};

std::shared_ptr<Registry> Default();
// The counter under name, made and registered when missing; no registry means the default.
std::shared_ptr<Uint> NewUint(const std::shared_ptr<Registry>& registry, const std::string& name,
                              const std::vector<Option>& options = {});

class Namespace {
 public:
  explicit Namespace(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  void SetRegistry(std::shared_ptr<Registry> registry);
  std::shared_ptr<Registry> GetRegistry();

 private:
  std::mutex mutex_;
  std::shared_ptr<Registry> registry_;
};

// The process-wide namespaces; "stats" starts bound to the default registry.
std::shared_ptr<Namespace> GetNamespace(const std::string& name);

}  // namespace agent::monitoring
