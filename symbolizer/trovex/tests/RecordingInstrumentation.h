#pragma once

#include <string>
#include <vector>

#include "Tvqapi.h"

namespace trovex::testing {

// Writes down every hook call as one line, in order.
struct RecordingInstrumentation : tvqapi::Instrumentation {
  std::vector<std::string> events;
  std::string schemeBeforeRequest;  // of the last request, before the transport fills it in
  void AfterRequest(HttpRequest&, std::string_view system, std::string_view endpoint) override {
    events.push_back("AfterRequest " + std::string(system) + " " + std::string(endpoint));
  }
  void AfterResponse(const ContextPtr&, HttpResponse&) override { events.push_back("AfterResponse"); }
  void BeforeRequest(HttpRequest& request, std::string_view endpoint) override {
    events.push_back("BeforeRequest " + std::string(endpoint));
    schemeBeforeRequest = request.url.scheme;
  }
  void Close(const ContextPtr&) override { events.push_back("Close"); }
  void RecordError(const ContextPtr&, const Error& error) override { events.push_back("RecordError " + error.Message()); }
  void RecordPathPart(const ContextPtr&, std::string_view name, std::string_view value) override {
    events.push_back("RecordPathPart " + std::string(name) + "=" + std::string(value));
  }
  std::shared_ptr<Body> RecordRequestBody(const ContextPtr&, std::string_view endpoint, const std::shared_ptr<Body>&) override {
    events.push_back("RecordRequestBody " + std::string(endpoint));
    return nullptr;
  }
  ContextPtr Start(const ContextPtr& ctx, std::string_view name) override {
    events.push_back("Start " + std::string(name));
    return ctx;
  }
  std::vector<std::string> PathParts() const {
    std::vector<std::string> parts;
    for (const auto& e : events) {
      if (e.starts_with("RecordPathPart ")) parts.push_back(e.substr(15));
    }
    return parts;
  }
  bool Saw(std::string_view prefix) const {
    for (const auto& e : events) {
      if (e.starts_with(prefix)) return true;
    }
    return false;
  }
};

}  // namespace trovex::testing
