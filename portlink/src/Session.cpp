#include "Session.h"

#include <algorithm>
#include <span>
#include <utility>

namespace pv::portlink {

bool TSession::Push(Bytes chunk) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  data_.Push(std::move(chunk));
  return true;
}

size_t TSession::QueuedBytes() const {
  std::lock_guard lock(mutex_);
  return data_.ByteCount() + rest_.size();
}

bool TSession::HasData() const {
  std::lock_guard lock(mutex_);
  return !data_.Empty() || !rest_.empty();
}

void TSession::ReleaseIfEmpty() { data_.ReleaseIfEmpty(); }

void TSession::SetSocket(std::shared_ptr<SocketHandle> socket) {
  std::lock_guard lock(mutex_);
  socket_ = std::move(socket);
  connected_once_ = true;
}

std::shared_ptr<SocketHandle> TSession::TakeSocket() {
  std::lock_guard lock(mutex_);
  rest_.clear();  // half a chunk never starts a new connection
  return std::move(socket_);
}

std::shared_ptr<SocketHandle> TSession::Socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

std::optional<Bytes> TSession::TakeChunkLocked() {
  if (!rest_.empty()) return std::exchange(rest_, {});
  return data_.Pop();
}

std::optional<TSession::Turn> TSession::BeginSend(ChunkQueue& commands) {
  std::lock_guard lock(mutex_);
  if (sending_ || closed_ || !connected_once_) return std::nullopt;
  std::optional<Bytes> chunk;
  if (rest_.empty()) chunk = commands.Pop();
  if (!chunk) chunk = TakeChunkLocked();
  if (!chunk) return std::nullopt;
  sending_ = true;
  return Turn{socket_, std::move(*chunk)};
}

std::shared_ptr<SocketHandle> TSession::BeginDirectSend(const ChunkQueue& commands) {
  std::lock_guard lock(mutex_);
  if (sending_ || closed_ || !socket_ || socket_->Dead() || !rest_.empty() || !data_.Empty() || !commands.Empty())
    return nullptr;
  sending_ = true;
  return socket_;
}

bool TSession::EndSend(Bytes rest) {
  bool open;
  {
    std::lock_guard lock(mutex_);
    sending_ = false;
    rest_ = std::move(rest);
    open = !closed_;
  }
  cv_.notify_all();
  return open;
}

std::shared_ptr<SocketHandle> TSession::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  return socket_;
}

namespace {

// Whether the peer still takes data: it does while the bytes it has not
// acknowledged change, or while we hand the socket more.
class StallWatch {
 public:
  StallWatch(const SocketHandle& socket, std::chrono::milliseconds limit)
      : socket_(socket), limit_(limit), unacked_(socket.Unacknowledged()), progress_at_(Clock::now()) {}
  void Progressed() { progress_at_ = Clock::now(); }
  bool Stalled() {
    const size_t unacked = socket_.Unacknowledged();
    if (unacked != unacked_) {
      unacked_ = unacked;
      progress_at_ = Clock::now();
    }
    return Clock::now() - progress_at_ >= limit_;
  }
  // Milliseconds until the limit, at least 1.
  int LeftMs() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(progress_at_ + limit_ - Clock::now());
    return int(std::max<long long>(left.count(), 1));
  }

 private:
  using Clock = std::chrono::steady_clock;
  const SocketHandle& socket_;
  const std::chrono::milliseconds limit_;
  size_t unacked_;
  Clock::time_point progress_at_;
};

// The interval at which a drain looks whether the peer has acknowledged its last
// bytes and FIN (the kernel gives no notice of that).
constexpr std::chrono::milliseconds kAckLook{20};

}  // namespace

void TSession::Drain(std::chrono::milliseconds stall) {
  const std::shared_ptr<SocketHandle> socket = Socket();
  if (!socket) return;
  StallWatch watch(*socket, stall);
  std::unique_lock lock(mutex_);
  bool gave_up = false;
  // The send under way finishes first: its chunk is ahead of the rest.
  while (sending_ && !aborted_ && !gave_up) {
    cv_.wait_for(lock, std::chrono::milliseconds(watch.LeftMs()));
    gave_up = sending_ && watch.Stalled();
  }
  while (!aborted_ && !gave_up) {
    const std::optional<Bytes> chunk = TakeChunkLocked();
    if (!chunk) break;
    lock.unlock();
    const std::span<const uint8_t> bytes(*chunk);
    for (size_t done = 0; done < bytes.size() && !aborted_ && !gave_up;) {
      size_t sent = 0;
      if (!socket->SendSome(bytes.subspan(done), sent)) {
        gave_up = true;  // the connection failed
        break;
      }
      done += sent;
      if (sent > 0) {
        watch.Progressed();
      } else if (watch.Stalled()) {
        gave_up = true;
      } else {
        socket->WaitWritable(watch.LeftMs());
      }
    }
    lock.lock();
  }
  // Every byte is with the kernel; the FIN goes behind them. The peer has them
  // all, and knows the connection ended, once it acknowledged the FIN (which a
  // peer whose buffer is full cannot take).
  if (!aborted_ && !gave_up) socket->ShutdownWrite();
  while (!aborted_ && !gave_up && !socket->EndAcknowledged()) {
    cv_.wait_for(lock, kAckLook);
    gave_up = watch.Stalled();
  }
  const bool delivered = !aborted_ && !gave_up;
  data_.Clear();
  rest_.clear();
  socket_.reset();
  lock.unlock();
  if (delivered) {
    // Unread input would turn the close into a reset.
    socket->DiscardInput(socket->Pending());
    socket->Shutdown();
  } else {
    socket->Abort();
  }
}

void TSession::Abort() {
  std::shared_ptr<SocketHandle> socket;
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    socket = socket_;
  }
  cv_.notify_all();
  if (socket) socket->Abort();  // wakes a send under way and the drain's wait
}

}  // namespace pv::portlink
