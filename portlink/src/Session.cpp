#include "Session.h"

#include <poll.h>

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

bool TSession::PushCommand(Bytes command) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  commands_.Push(std::move(command));
  return true;
}

size_t TSession::HeldBytesLocked() const { return data_.ByteCount() + rest_.size() + in_hand_; }

size_t TSession::HeldBytes() const {
  std::lock_guard lock(mutex_);
  return HeldBytesLocked();
}

bool TSession::Waiting() const {
  std::lock_guard lock(mutex_);
  return !commands_.Empty() || !data_.Empty() || !rest_.empty();
}

void TSession::ReleaseIfEmpty() {
  std::lock_guard lock(mutex_);
  commands_.ReleaseIfEmpty();
  data_.ReleaseIfEmpty();
}

void TSession::SetSocket(std::shared_ptr<SocketHandle> socket) {
  std::lock_guard lock(mutex_);
  if (closed_ && socket) socket->EndSession();
  socket_ = std::move(socket);
  connected_once_ = true;
}

std::shared_ptr<SocketHandle> TSession::TakeSocket(size_t& dropped) {
  std::lock_guard lock(mutex_);
  dropped = rest_.size();
  rest_.clear();
  return std::move(socket_);
}

std::shared_ptr<SocketHandle> TSession::Socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

std::optional<Bytes> TSession::TakeChunkLocked() {
  if (!rest_.empty()) {
    in_hand_ = rest_.size();
    return std::exchange(rest_, {});
  }
  if (auto command = commands_.Pop()) return command;
  auto chunk = data_.Pop();
  if (chunk) in_hand_ = chunk->size();
  return chunk;
}

std::optional<TSession::Turn> TSession::BeginSend() {
  std::lock_guard lock(mutex_);
  if (sending_ || closed_ || !connected_once_) return std::nullopt;
  std::optional<Bytes> chunk = TakeChunkLocked();
  if (!chunk) return std::nullopt;
  sending_ = true;
  return Turn{socket_, std::move(*chunk)};
}

std::shared_ptr<SocketHandle> TSession::BeginDirectSend() {
  std::lock_guard lock(mutex_);
  if (sending_ || closed_ || !socket_ || socket_->Dead() || !rest_.empty() || !data_.Empty() || !commands_.Empty())
    return nullptr;
  sending_ = true;
  return socket_;
}

bool TSession::EndSend(const std::shared_ptr<SocketHandle>& used, Bytes rest, size_t& dropped) {
  bool open;
  {
    std::lock_guard lock(mutex_);
    sending_ = false;
    in_hand_ = 0;
    dropped = 0;
    if (used && used == socket_) {
      rest_ = std::move(rest);
    } else {
      dropped = rest.size();
    }
    open = !closed_;
  }
  cv_.notify_all();
  return open;
}

std::shared_ptr<SocketHandle> TSession::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  if (socket_) socket_->EndSession();
  return socket_;
}

void TSession::HandCommandsTo(TSession& next) {
  std::scoped_lock lock(mutex_, next.mutex_);
  ChunkQueue moved;
  while (auto command = commands_.Pop()) moved.Push(std::move(*command));
  while (auto command = next.commands_.Pop()) moved.Push(std::move(*command));
  while (auto command = moved.Pop()) next.commands_.Push(std::move(*command));
}

size_t TSession::Discard() {
  std::lock_guard lock(mutex_);
  const size_t bytes = HeldBytesLocked() + commands_.ByteCount();
  commands_.Clear();
  data_.Clear();
  rest_.clear();
  return bytes;
}

void TSession::Abort() {
  std::shared_ptr<SocketHandle> socket;
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    socket = socket_;
  }
  cv_.notify_all();
  if (socket) socket->Abort();  // wakes a send under way and the drain's waits
}

void TSession::GiveUpAt(std::chrono::steady_clock::time_point at) {
  const auto rep = at.time_since_epoch().count();
  for (auto current = give_up_at_.load(); rep < current && !give_up_at_.compare_exchange_weak(current, rep);) {
  }
  cv_.notify_all();
}

std::chrono::steady_clock::time_point TSession::GiveUpTime() const {
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(give_up_at_.load()));
}

bool TSession::WaitSendEnded(int ms) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !sending_; });
}

TSession::DrainEnd TSession::Clear(size_t lost, std::string why) {
  std::lock_guard lock(mutex_);
  const size_t held = HeldBytesLocked() + commands_.ByteCount();
  commands_.Clear();
  data_.Clear();
  rest_.clear();
  socket_.reset();
  if (aborted_) return {};
  return {lost + held, std::move(why), nullptr};
}

namespace {

using Clock = std::chrono::steady_clock;

// The device's side of a connection being drained. What the device sends is read
// and dropped: left unread it would fill the window and hold the device back,
// and a connection closed with unread input ends with a reset. Whether the
// device still takes our bytes tells whether it has stalled: it has not while
// the bytes it has not acknowledged change, or while we hand the socket more.
class DeviceWatch {
 public:
  DeviceWatch(SocketHandle& socket, std::chrono::milliseconds limit, const TSession& session)
      : socket_(socket),
        limit_(limit),
        session_(session),
        unacked_(socket.Unacknowledged()),
        progress_at_(Clock::now()) {}
  void Progressed() { progress_at_ = Clock::now(); }
  // The device made no progress for the limit, or the session's time is up.
  bool Stalled() {
    const size_t unacked = socket_.Unacknowledged();
    if (unacked != unacked_) {
      unacked_ = unacked;
      progress_at_ = Clock::now();
    }
    return Clock::now() - progress_at_ >= limit_ || session_.GivenUp();
  }
  // Milliseconds until the limit or the session's time is up, at least 1.
  int LeftMs() const {
    const auto until = std::min(progress_at_ + limit_, session_.GiveUpTime());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return int(std::max<long long>(left.count(), 1));
  }
  // The device has ended its sending side: nothing more to read.
  bool InputEnded() const { return input_ended_; }
  // Waits up to `ms` for room to send (when `for_send`) or for input, which it
  // drops; true when input came. Returns at once when there is nothing left to
  // wait for.
  bool Wait(bool for_send, int ms) {
    const short events = short((input_ended_ ? 0 : POLLIN) | (for_send ? POLLOUT : 0));
    if (events == 0) return false;
    const short revents = socket_.Poll(events, ms);
    if (input_ended_ || !(revents & (POLLIN | POLLHUP | POLLERR))) return false;
    input_ended_ = !socket_.DiscardInput(kReadAtOnce);
    return true;
  }

 private:
  // What one wait reads at most: a device that floods cannot keep the drain from
  // sending.
  static constexpr size_t kReadAtOnce = 256 << 10;
  SocketHandle& socket_;
  const std::chrono::milliseconds limit_;
  const TSession& session_;
  size_t unacked_;
  Clock::time_point progress_at_;
  bool input_ended_ = false;
};

// How often a drain looks whether the peer has acknowledged its last bytes and
// its FIN (the kernel gives no notice of that): soon at first, as a device at
// hand answers within a millisecond, then every 20 ms.
constexpr int kFirstAckLookMs = 1;
constexpr int kAckLookMs = 20;
// While a send of the send task is under way, how often the drain reads.
constexpr int kSendLookMs = 5;
// The longest a receiver delays its acknowledgement (Linux: TCP_DELACK_MAX).
constexpr auto kLongestAckDelay = std::chrono::milliseconds(200);

}  // namespace

TSession::DrainEnd TSession::Drain(std::chrono::milliseconds stall) {
  const std::shared_ptr<SocketHandle> socket = Socket();
  if (!socket) return Clear(0, "it had no connection");
  DeviceWatch device(*socket, stall, *this);
  const std::string stall_text = "the device took none of them for " + std::to_string(stall.count()) + " ms";
  const auto stalled = [&] {
    return GivenUp() ? std::string("the connection was freed before the device took them") : stall_text;
  };
  std::string failure;  // set when the drain gives up
  bool fin_sent = false;
  size_t in_hand_unsent = 0;  // of the chunk the drain holds when it gives up

  // The send under way finishes first: its chunk is ahead of the rest.
  while (!aborted_) {
    if (device.InputEnded()) {
      if (WaitSendEnded(kSendLookMs)) break;
    } else {
      if (WaitSendEnded(0)) break;
      device.Wait(false, kSendLookMs);
    }
    if (device.Stalled()) {
      failure = stalled();
      // A FIN wakes the send, which hands back what it did not send; the count
      // of what the kernel holds unacknowledged is still good after it.
      socket->ShutdownWrite();
      fin_sent = true;
      WaitSendEnded(1000);
      break;
    }
  }
  while (!aborted_ && failure.empty()) {
    std::optional<Bytes> chunk;
    {
      std::lock_guard lock(mutex_);
      chunk = TakeChunkLocked();
    }
    if (!chunk) break;
    const std::span<const uint8_t> bytes(*chunk);
    size_t done = 0;
    while (done < bytes.size() && !aborted_) {
      size_t sent = 0;
      const SocketResult r = socket->SendSome(bytes.subspan(done), sent);
      done += sent;
      if (!r.ok()) {
        failure = r.message;
        break;
      }
      if (sent > 0) {
        device.Progressed();
      } else if (device.Stalled()) {
        failure = stalled();
        break;
      } else {
        device.Wait(true, device.LeftMs());
      }
    }
    in_hand_unsent = bytes.size() - done;
    std::lock_guard lock(mutex_);
    in_hand_ = 0;
  }
  // Every byte is with the kernel; the FIN goes behind them. The peer has them
  // all, and knows the connection ended, once the kernel holds nothing it has not
  // acknowledged (a peer whose buffer is full cannot take the FIN).
  if (!aborted_ && failure.empty()) {
    socket->ShutdownWrite();
    fin_sent = true;
  }
  for (int look = kFirstAckLookMs; !aborted_ && failure.empty() && !socket->AllAcknowledged();
       look = std::min(2 * look, kAckLookMs)) {
    if (device.Stalled()) {
      failure = stalled();
    } else if (socket->Ended()) {
      // The acknowledgement may have come just after the look above.
      if (!socket->AllAcknowledged()) failure = "the device reset the connection";
    } else if (device.InputEnded()) {
      std::unique_lock lock(mutex_);
      cv_.wait_for(lock, std::chrono::milliseconds(look), [this] { return aborted_.load(); });
    } else {
      device.Wait(false, look);
    }
  }
  if (!aborted_ && !failure.empty() && GivenUp()) {
    // Bytes the device has may still wait for its delayed acknowledgement: they
    // are counted only once the longest delay has passed.
    for (const auto settled = Clock::now() + kLongestAckDelay; Clock::now() < settled && !socket->AllAcknowledged();)
      device.Wait(false, kAckLookMs);
  }
  if (aborted_ || !failure.empty()) {
    size_t unacked = aborted_ ? 0 : socket->Unacknowledged();
    if (fin_sent && unacked > 0) --unacked;  // the FIN is no byte of data
    socket->Abort();
    return Clear(in_hand_unsent + unacked, failure);
  }
  // The device has every byte and the FIN; one that has not ended its side may
  // still be reading them, and talking.
  DrainEnd end = Clear(0, {});
  if (device.InputEnded()) {
    socket->Shutdown();
  } else {
    end.lingering = socket;
  }
  return end;
}

// ---- TLingering

void TLingering::Add(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds silence) {
  // Those whose device has ended its side meanwhile make room first; when none
  // has, the devices get a moment to.
  Serve(0);
  for (int look = 0; look < kLooksForRoom && !Empty() && Size() >= kMost; ++look) Serve(kLookMs);
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMost) {
    entries_.front().socket->Shutdown();
    entries_.erase(entries_.begin());
  }
  const auto now = Clock::now();
  entries_.push_back({std::move(socket), silence, now, now + kLongest});
}

void TLingering::Serve(int ms) {
  // The sockets are held while polled: CloseAll may drop them meanwhile.
  std::vector<std::shared_ptr<SocketHandle>> sockets;
  std::vector<pollfd> fds;
  {
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
      sockets.push_back(e.socket);
      fds.push_back({e.socket->fd(), POLLIN, 0});
    }
  }
  if (fds.empty()) return;
  ::poll(fds.data(), fds.size(), ms);
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  for (Entry& e : entries_) {
    const auto it = std::find(sockets.begin(), sockets.end(), e.socket);
    if (it != sockets.end() && (fds[size_t(it - sockets.begin())].revents & (POLLIN | POLLHUP | POLLERR))) {
      e.heard = now;
      e.ended = !e.socket->DiscardInput(256 << 10);
    }
  }
  std::erase_if(entries_, [&](const Entry& e) {
    const bool done = e.ended || now - e.heard >= e.silence || now >= e.latest;
    if (done) e.socket->Shutdown();
    return done;
  });
}

bool TLingering::Empty() const { return Size() == 0; }

size_t TLingering::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void TLingering::CloseAll() {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) e.socket->Shutdown();
  entries_.clear();
}

// ---- TSessionLine

std::shared_ptr<TSession> TSessionLine::Current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

TSessionLine::Taker TSessionLine::Give(std::shared_ptr<SocketHandle> socket, bool to_current) {
  std::lock_guard lock(mutex_);
  if (closed_.empty()) {
    if (!to_current) return Taker::kNobody;
    current_->SetSocket(std::move(socket));
    return Taker::kCurrent;
  }
  TSession& oldest = *closed_.front();
  if (oldest.Socket() || oldest.Aborted()) return Taker::kNobody;
  oldest.SetSocket(std::move(socket));
  return Taker::kClosed;
}

TSessionLine::Ended TSessionLine::Rotate() {
  std::lock_guard lock(mutex_);
  const auto ended = std::exchange(current_, std::make_shared<TSession>());
  Ended result;
  result.socket = ended->Close();
  result.queued = result.socket || ended->HeldBytes() > 0;
  if (result.queued) {
    closed_.push_back(ended);
  } else {
    ended->HandCommandsTo(*current_);
  }
  return result;
}

std::shared_ptr<TSession> TSessionLine::Oldest() const {
  std::lock_guard lock(mutex_);
  return closed_.empty() ? nullptr : closed_.front();
}

void TSessionLine::Delivered(const std::shared_ptr<TSession>& session) {
  std::lock_guard lock(mutex_);
  if (!closed_.empty() && closed_.front() == session) closed_.pop_front();
}

bool TSessionLine::ClosedWaiting() const {
  std::lock_guard lock(mutex_);
  return !closed_.empty();
}

bool TSessionLine::Full() const {
  std::lock_guard lock(mutex_);
  if (closed_.size() >= kMaxClosed) return true;
  size_t held = current_->HeldBytes();
  for (const auto& session : closed_) held += session->HeldBytes();
  return held >= kMaxHeldBytes;
}

void TSessionLine::AbortClosed() {
  std::lock_guard lock(mutex_);
  for (const auto& session : closed_) session->Abort();
}

void TSessionLine::GiveUpClosedAt(std::chrono::steady_clock::time_point at) {
  std::lock_guard lock(mutex_);
  for (const auto& session : closed_) session->GiveUpAt(at);
}

}  // namespace pv::portlink
