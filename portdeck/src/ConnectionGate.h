// The lock of the service connection, and what ConnectHost and DisconnectHost
// need to keep their bounds whatever another thread waits for.
//
// - The calls that use the connection hold the lock one at a time.
// - The holder names what it waits on: the connection's session, or the opening
//   of one. Shut ends that wait without the lock; ConnectHost and DisconnectHost
//   take the lock with LockShutting, which shuts until it has the lock, so they
//   wait only for the holder to notice.
// - Every call that may connect is made with a Ticket. It fails instead of
//   connecting while a DisconnectHost runs or when one ran since the call was
//   made: once DisconnectHost has returned, only a call made later connects
//   again. A call that a shut ended says which of the two ended it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ConnectDeadline.h"
#include "pv/RpcClient.h"

namespace pv::portdeck {

class ConnectionGate {
 public:
  struct Ticket {
    uint64_t disconnects = 0;  // DisconnectHost calls begun when the call was made
    uint64_t connects = 0;     // ConnectHost calls begun when the call was made
  };

  // A call that may connect; throws while a DisconnectHost runs.
  Ticket Enter();
  // ConnectHost: a ticket that also shuts what the lock's holder waits on.
  Ticket EnterConnect();
  // Throws when a DisconnectHost began after `ticket` was taken.
  void ThrowIfDisconnectedSince(const Ticket& ticket);
  // After a failure of the call made with `ticket`: throws the reason when a
  // ConnectHost or DisconnectHost shut the call's session, else returns.
  void ThrowIfShutSince(const Ticket& ticket);

  // DisconnectHost runs from Begin to End.
  void BeginDisconnect();
  void EndDisconnect();

  std::unique_lock<ConnectionGate> Lock();
  std::unique_lock<ConnectionGate> LockShutting();
  // The lock itself (for std::unique_lock).
  void lock();
  void unlock();

  // What the lock's holder waits on (set and cleared under the lock).
  void SetSession(protocol::RpcClient* session);
  void SetOpening(ConnectDeadline* opening);

 private:
  void Shut();  // under mutex_

  std::mutex mutex_;  // everything below
  std::condition_variable free_;
  bool held_ = false;  // the connection lock
  protocol::RpcClient* session_ = nullptr;
  ConnectDeadline* opening_ = nullptr;
  uint64_t disconnects_ = 0;
  uint64_t connects_ = 0;
  int disconnecting_ = 0;
};

}  // namespace pv::portdeck
