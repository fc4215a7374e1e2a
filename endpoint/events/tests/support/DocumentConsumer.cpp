#include "support/DocumentConsumer.h"

EventDocumentSender::Output DocumentConsumer::Output() {
  return [this](Value::Map& document, std::string& json, bool mark) -> StatusCode {
    if (answer != StatusCode::Success) return answer;
    Received item;
    item.document.CopyFrom(document);
    item.json = json;
    item.mark = mark;
    ScopedLock locked(lock_);
    received_.push_back(std::move(item));
    return StatusCode::Success;
  };
}

std::vector<DocumentConsumer::Received> DocumentConsumer::Documents() {
  ScopedLock locked(lock_);
  std::vector<Received> copy;
  for (const Received& received : received_) {
    Received item;
    item.document.CopyFrom(received.document);
    item.json = received.json;
    item.mark = received.mark;
    copy.push_back(std::move(item));
  }
  return copy;
}

size_t DocumentConsumer::Count() {
  ScopedLock locked(lock_);
  return received_.size();
}

void DocumentConsumer::Clear() {
  ScopedLock locked(lock_);
  received_.clear();
}
