/*
 * Guards the connection with a flag under a short-held mutex, so other threads can still reach in
 * and end what the flag's holder waits on. Both call counters only grow, and a ticket is a copy of
 * them: a later difference shows that a disconnect or a connect began in between. BeginDisconnect
 * and EndDisconnect bracket a span in which no ticket is given out.
 */
#include "ConnectionGate.h"

#include <chrono>
#include <stdexcept>

namespace pv::portdeck {
namespace {
constexpr auto kShutRound = std::chrono::milliseconds(20);
}  // namespace

ConnectionGate::Ticket ConnectionGate::Enter() {
  std::lock_guard lock(mutex_);
  if (disconnecting_ > 0) throw std::runtime_error("DisconnectHost is closing the connection");
  return Ticket{disconnects_, connects_};
}

ConnectionGate::Ticket ConnectionGate::EnterConnect() {
  std::lock_guard lock(mutex_);
  if (disconnecting_ > 0) throw std::runtime_error("DisconnectHost is closing the connection");
  // Counted before the copy, so this call's own ticket matches: at 4, the count and the ticket
  // become 5, and older tickets no longer fit.
  ++connects_;
  return Ticket{disconnects_, connects_};
}

void ConnectionGate::ThrowIfDisconnectedSince(const Ticket& ticket) {
  std::lock_guard lock(mutex_);
  if (disconnects_ != ticket.disconnects) throw std::runtime_error("the connection was closed by DisconnectHost");
}

void ConnectionGate::ThrowIfShutSince(const Ticket& ticket) {
  // Checked first, so a disconnect is the reason given when both happened. It takes and frees
  // mutex_ itself, hence before the lock below.
  ThrowIfDisconnectedSince(ticket);
  std::lock_guard lock(mutex_);
  if (connects_ != ticket.connects) throw std::runtime_error("the connection was replaced by ConnectHost");
}

void ConnectionGate::BeginDisconnect() {
  std::lock_guard lock(mutex_);
  ++disconnects_;
  ++disconnecting_;
}

void ConnectionGate::EndDisconnect() {
  std::lock_guard lock(mutex_);
  --disconnecting_;
}

void ConnectionGate::lock() {
  std::unique_lock lock(mutex_);
  free_.wait(lock, [&] { return !held_; });
  held_ = true;
}

void ConnectionGate::unlock() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  free_.notify_all();
}

std::unique_lock<ConnectionGate> ConnectionGate::Lock() { return std::unique_lock(*this); }

std::unique_lock<ConnectionGate> ConnectionGate::LockShutting() {
  std::unique_lock lock(mutex_);
  while (held_) {
    // A holder that opens a session after a round is shut in the next.
    Shut();
    free_.wait_for(lock, kShutRound);
  }
  held_ = true;
  // Adopted, because held_ is already set; locking again would wait for ourselves.
  return std::unique_lock(*this, std::adopt_lock);
}

void ConnectionGate::SetSession(protocol::RpcClient* session) {
  std::lock_guard lock(mutex_);
  session_ = session;
}

void ConnectionGate::SetOpening(ConnectDeadline* opening) {
  std::lock_guard lock(mutex_);
  opening_ = opening;
}

void ConnectionGate::Shut() {
  // Runs under mutex_, which SetSession also needs: once a holder has cleared its pointer, no shut
  // still uses the object.
  if (session_) session_->Close();
  if (opening_) opening_->Expire();
}

}  // namespace pv::portdeck
