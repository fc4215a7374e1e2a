#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "PendingEventTable.h"
#include "PerfProbe.h"
#include "SocketTable.h"

class Event;
struct NetworkConnection;

// IPv4 TCP connections of the kprobe mode: sockets followed from creation, bind and listen to
// the connection-attempted, connection-accepted and disconnect events, with byte totals.
namespace NetworkPerfWatcher {

void BindHandlers(ProbeTable& table);
// The kernel address of inet_release, which tells IPv4 sockets from others; set by the set-up.
void SetInetReleaseAddress(uint64_t address);
// Empties every table.
void ClearOnStop();

// Listening sockets that exist at start go to OpenSockets marked listening; other unconnected
// TCP sockets are handed to the sink with opcode 2.
void ScanExistingSockets();
// The same over a connection list already read.
void ScanConnections(const std::vector<NetworkConnection>& connections);

SocketTable& OpenSockets();
SocketTable& Listeners();
SocketTable& Connections();
PendingEventTable& PendingCreates();
PendingEventTable& PendingListens();
PendingEventTable& PendingRequests();
PendingEventTable& PendingConnects();
PendingEventTable& PendingAccepts();
PendingEventTable& PendingSends();
PendingEventTable& PendingCloses();

// Sockets: creation, bind and listen.
std::shared_ptr<Event> OnSocketCreate(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnSocketCreateReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnInetBind(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnBindHash(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnListen(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnListenReturn(const RawRecord& record, uint32_t pid);

// Connections.
std::shared_ptr<Event> OnConnect(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnConnectReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnBindBucketCreate(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnSequenceNumber(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnConnRequest(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnConnRequestReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnAcceptEntry(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCskAccept(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCskAcceptReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnMoveAddrToUser(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnAcceptReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCurrentMss(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnSendReturn(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCleanupRbuf(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnClose(const RawRecord& record, uint32_t pid);
std::shared_ptr<Event> OnCloseReturn(const RawRecord& record, uint32_t pid);

}  // namespace NetworkPerfWatcher

// Shared by the two sources of the watcher.
namespace NetworkPerfRecords {

// A record of the probe reaching `need` bytes past its first field; -37 traced otherwise.
bool Fits(const RawRecord& record, uint64_t need);
// The return value under the kind rule; false (traced) for a null record or a kind and size
// outside it. A negative first-field offset gives -1.
bool ReturnValue(const RawRecord& record, int64_t& value, bool fullWidth = false);
// The socket of a record with the six socket fields; 0 when none is an IPv4 socket.
uint64_t SelectSocket(const RawRecord& record);
// Sets the two address fields of a side from a network-order address; false when it cannot
// be formatted.
bool SetDestination(NetworkEvent& event, uint32_t address);
bool SetSource(NetworkEvent& event, uint32_t address);
std::shared_ptr<PerfNetworkEvent> Pending(const std::shared_ptr<Event>& event);

}  // namespace NetworkPerfRecords
