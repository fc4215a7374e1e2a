#include "Monitoring.h"

#include <cstdio>
#include <cstdlib>

#include "Expvar.h"

namespace agent::monitoring {

namespace {

[[noreturn]] void Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

std::vector<std::string> Split(const std::string& name) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    parts.push_back(name.substr(start, dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

std::shared_ptr<const Options> Apply(const std::shared_ptr<const Options>& parent,
                                     const std::vector<Option>& options) {
  if (options.empty()) return parent ? parent : std::make_shared<const Options>();
  auto copy = std::make_shared<Options>(parent ? *parent : Options{});
  for (const auto& option : options) option(*copy);
  return copy;
}

}  // namespace

std::string String(Mode mode) {
  switch (mode) {
    case Mode::Reported: return "Reported";
    case Mode::Full: return "Full";
  }
  return "Mode(" + std::to_string(static_cast<int>(mode)) + ")";
}

Option PublishExpvar() {
  return [](Options& o) { o.publishExpvar = true; };
}
Option DoNotReport() {
  return [](Options& o) { o.mode = Mode::Full; };
}

std::shared_ptr<Registry> Registry::NewRegistry(const std::string& name, const std::vector<Option>& options) {
  auto opts = Apply(opts_, options);
  auto child = std::make_shared<Registry>(name_.empty() ? name : name_ + "." + name, opts);
  const std::string error = AddParts(Split(name), 0, child, opts);
  if (!error.empty()) Fatal(error);
  return child;
}

void Registry::Add(const std::string& name, std::shared_ptr<Var> var, Mode mode) {
  auto opts = opts_;
  if (!opts || opts->mode != mode) {
    auto copy = std::make_shared<Options>(opts ? *opts : Options{});
    copy->mode = mode;
    opts = copy;
  }
  const std::string error = AddParts(Split(name), 0, std::move(var), opts);
  if (!error.empty()) Fatal(error);
}

std::string Registry::AddParts(const std::vector<std::string>& parts, size_t at, std::shared_ptr<Var> var,
                               std::shared_ptr<const Options> options) {
  std::unique_lock lock(mutex_);
  const std::string& part = parts[at];
  auto found = entries_.find(part);
  if (at + 1 == parts.size()) {
    if (found != entries_.end()) return "name " + part + " already used";
    entries_.emplace(part, Entry{std::move(var), options->mode});
    return {};
  }
  if (found != entries_.end()) {
    auto sub = std::dynamic_pointer_cast<Registry>(found->second.var);
    if (!sub) return "name " + part + " already used";
    return sub->AddParts(parts, at + 1, std::move(var), options);
  }
  auto sub = std::make_shared<Registry>("", options);
  if (std::string error = sub->AddParts(parts, at + 1, std::move(var), options); !error.empty()) return error;
  entries_.emplace(part, Entry{sub, options->mode});
  return {};
}

std::shared_ptr<Var> Registry::Get(const std::string& name) const {
  const auto parts = Split(name);
  std::shared_ptr<const Registry> level = shared_from_this();
  for (size_t i = 0;; ++i) {
    std::shared_ptr<Var> var;
    {
      std::shared_lock lock(level->mutex_);
      auto found = level->entries_.find(parts[i]);
      if (found == level->entries_.end()) return nullptr;
      var = found->second.var;
    }
    if (i + 1 == parts.size()) return var;
    level = std::dynamic_pointer_cast<Registry>(var);
    if (!level) return nullptr;
  }
}

std::shared_ptr<Registry> Registry::GetRegistry(const std::string& name) const {
  return std::dynamic_pointer_cast<Registry>(Get(name));
}

std::shared_ptr<Registry> Default() {
  static const auto registry = std::make_shared<Registry>("", std::make_shared<const Options>());
  return registry;
}

std::shared_ptr<Uint> NewUint(const std::shared_ptr<Registry>& registryIn, const std::string& name,
                              const std::vector<Option>& options) {
  std::shared_ptr<Registry> registry = registryIn;
  if (!registry) {
    registry = Default();
  } else if (auto existing = registry->Get(name)) {
    if (!options.empty()) Fatal("the variable " + name + " cannot be re-registered with options");
    if (auto counter = std::dynamic_pointer_cast<Uint>(existing)) return counter;
    Fatal("variable name " + name + " was first registered as a " + existing->Kind() + ", tried to register as Uint");
  }
  auto counter = std::make_shared<Uint>();
  auto opts = Apply(registry->Opts(), options);
  registry->Add(name, counter, opts->mode);
  if (opts->publishExpvar) {
    const std::string full = registry->Name().empty() ? name : registry->Name() + "." + name;
    std::weak_ptr<Uint> weak = counter;
    expvar::Publish(full, [weak] {
      auto c = weak.lock();
      return std::to_string(c ? c->Get() : 0);
    });
  }
  return counter;
}

void Namespace::SetRegistry(std::shared_ptr<Registry> registry) {
  std::lock_guard lock(mutex_);
  registry_ = std::move(registry);
}

std::shared_ptr<Registry> Namespace::GetRegistry() {
  std::lock_guard lock(mutex_);
  return registry_;
}

std::shared_ptr<Namespace> GetNamespace(const std::string& name) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<Namespace>> namespaces = {
      {"stats", std::make_shared<Namespace>(Default())}};
  std::lock_guard lock(mutex);
  auto& ns = namespaces[name];
  if (!ns) ns = std::make_shared<Namespace>(nullptr);
  return ns;
}

}  // namespace agent::monitoring
