/*
 * Keeps a mutex-guarded table keyed by channel address. When a recorded connection leaves and no
 * entry with a non-empty "AppName" remains, Disconnect runs the monitoring hook on the caller's
 * thread, then sets a deadline and a sequence cutoff and wakes the worker. CloseStep does the
 * closing once the deadline has passed. The hook and the closes run outside the mutex, so they may
 * call back into the table.
 */
#include "ClientConnections.h"

#include <vector>

namespace pv {

ClientConnections::ClientConnections(Hooks hooks)
    : hooks_(std::move(hooks)), closer_("ClientConnections.Close", [this] { return CloseStep(); }) {}

ClientConnections::~ClientConnections() { Stop(); }

void ClientConnections::Connect(const std::shared_ptr<IClientChannel>& channel) {
  std::lock_guard lock(mutex_);
  // Recording the same channel again replaces its entry: a new sequence number, and no properties.
  entries_[channel.get()] = Entry{channel, next_seq_++, std::nullopt};
}

bool ClientConnections::SetProperties(const IClientChannel* channel, const Json& properties) {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(channel);
  if (it == entries_.end() || it->second.properties) return false;
  it->second.properties = properties;
  return true;
}

bool ClientConnections::HasClientAppLocked() const {
  for (const auto& [key, entry] : entries_)
    if (entry.properties && !TJSONFunc::GetString(*entry.properties, "AppName").empty()) return true;
  return false;
}

bool ClientConnections::HasClientApp() const {
  std::lock_guard lock(mutex_);
  return HasClientAppLocked();
}

size_t ClientConnections::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ClientConnections::Disconnect(const IClientChannel* channel) {
  {
    std::lock_guard lock(mutex_);
    // Not recorded: never authenticated, or already forgotten by the delayed
    // close, whose own closes must not schedule another one.
    if (entries_.erase(channel) == 0 || stopped_ || HasClientAppLocked()) return;
  }
  try {
    if (hooks_.stop_all_monitoring) hooks_.stop_all_monitoring();  // the bridge lock is never taken under ours
  } catch (...) {
  }
  {
    std::lock_guard lock(mutex_);
    // Stop may have run while the hook did.
    if (stopped_) return;
    // A pending close keeps its deadline, so further disconnects cannot postpone it, but the
    // cutoff moves up. With next_seq_ at 6 the cutoff is 5; a later connection gets 6 and stays.
    if (!close_pending_) close_at_ = SteadyClock::now() + hooks_.close_delay;
    close_pending_ = true;
    close_cutoff_ = next_seq_ - 1;
  }
  closer_.Wake();
}

WorkerStep ClientConnections::CloseStep() {
  std::vector<std::weak_ptr<IClientChannel>> to_close;
  {
    std::lock_guard lock(mutex_);
    if (!close_pending_ || stopped_) return {};
    const auto now = SteadyClock::now();
    if (now < close_at_) return {.worked = false, .wake_after = close_at_ - now};
    close_pending_ = false;
    // An application that announced itself during the delay cancels the close.
    if (HasClientAppLocked()) return {.worked = true};
    // Forgotten before they are closed, so that their disconnects find nothing
    // and schedule no further close.
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.seq <= close_cutoff_) {
        to_close.push_back(it->second.channel);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& weak : to_close) {
    try {
      if (auto channel = weak.lock()) channel->CloseChannel();
    } catch (...) {
    }
  }
  return {.worked = true};
}

void ClientConnections::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    close_pending_ = false;
  }
  // Called without the mutex, which a running CloseStep may still need.
  closer_.Stop();
}

void ClientConnections::Resume() {
  closer_.Restart();
  std::lock_guard lock(mutex_);
  stopped_ = false;
}

}  // namespace pv
