/*
 * Parses each datagram once and copies the reply into the mailbox of every registered subscription
 * whose filter accepts it. A subscription joins the hub's list when constructed and leaves it when
 * destroyed, so the hub must outlive it. One mutex guards the list and all mailboxes.
 */
#include "ReplyHub.h"

namespace pv::scout {

ReplyHub::Subscription::Subscription(ReplyHub& hub, Filter filter) : hub_(hub), filter_(std::move(filter)) {
  std::lock_guard lock(hub_.mutex_);
  position_ = hub_.subscribers_.insert(hub_.subscribers_.end(), this);
}

ReplyHub::Subscription::~Subscription() {
  std::lock_guard lock(hub_.mutex_);
  hub_.subscribers_.erase(position_);
}

std::vector<Reply> ReplyHub::Subscription::Take() {
  std::lock_guard lock(hub_.mutex_);
  std::vector<Reply> taken(std::make_move_iterator(replies_.begin()), std::make_move_iterator(replies_.end()));
  replies_.clear();
  return taken;
}

size_t ReplyHub::Subscription::Dropped() const {
  std::lock_guard lock(hub_.mutex_);
  return dropped_;
}

void ReplyHub::Deliver(std::span<const uint8_t> datagram) {
  const std::optional<Reply> reply = ParseDatagram(datagram);
  if (!reply) return;
  std::lock_guard lock(mutex_);
  for (Subscription* subscriber : subscribers_) {
    // Filters run with the hub's mutex held; it is not recursive, so a filter must not call Take,
    // Dropped or SubscriberCount.
    if (subscriber->filter_ && !subscriber->filter_(*reply)) continue;
    if (subscriber->replies_.size() >= kMailboxCapacity) {
      ++subscriber->dropped_;
      continue;
    }
    subscriber->replies_.push_back(*reply);
  }
}

size_t ReplyHub::SubscriberCount() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

}  // namespace pv::scout
