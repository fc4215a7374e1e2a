#include "ServerState.h"

namespace trovex::testserver {

void Server::SetBulkItemStatuses(std::vector<int> statuses) {
  std::lock_guard lock(impl_->mutex);
  impl_->itemStatuses.assign(statuses.begin(), statuses.end());
}

void Server::SetHealthStatus(std::string status) {
  std::lock_guard lock(impl_->mutex);
  impl_->healthStatus = std::move(status);
}

int NextItemStatus(Server::Impl& state) {
  if (state.itemStatuses.empty()) return 0;
  const int status = state.itemStatuses.front();
  state.itemStatuses.pop_front();
  return status;
}

}  // namespace trovex::testserver
