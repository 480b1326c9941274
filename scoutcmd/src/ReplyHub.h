// Hands every received reply to the operations that are waiting for one at the
// moment it arrives. Each operation has a mailbox of its own, so a reply counts
// only for operations that were running when it came (never for a later one),
// concurrent searches all see every reply, and a reply that nobody waits for is
// not stored at all.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "CmdTypesUtils.h"

namespace pv::scout {

class ReplyHub {
 public:
  // A mailbox keeps at most this many replies between two polls; more are
  // dropped, so that a flood of datagrams cannot grow memory without bound.
  static constexpr size_t kMailboxCapacity = 1024;

  using Filter = std::function<bool(const Reply&)>;

  class Subscription {
   public:
    Subscription(ReplyHub& hub, Filter filter);
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Every reply that arrived since the last call, oldest first.
    std::vector<Reply> Take();
    size_t Dropped() const;

   private:
    friend class ReplyHub;
    ReplyHub& hub_;
    Filter filter_;
    std::deque<Reply> replies_;
    size_t dropped_ = 0;
    std::list<Subscription*>::iterator position_;
  };

  // Parses one datagram and hands it to every mailbox whose filter takes it.
  void Deliver(std::span<const uint8_t> datagram);
  size_t SubscriberCount() const;

 private:
  mutable std::mutex mutex_;
  std::list<Subscription*> subscribers_;
};

}  // namespace pv::scout
