// The sessions of a connection. A session runs from the Open that starts it to
// the Close that ends it. It owns the commands and data queued during it, the
// socket they leave on, and whether a send is under way on that socket. A chunk
// taken from a session leaves on that session's socket and on no other, its
// commands ahead of its data; once closed, its drain sends what is left and ends
// its connection.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ChunkQueue.h"
#include "Socket.h"

namespace pv::portlink {

class TSession {
 public:
  // A send begun on the session: the chunk and the socket it leaves on (none
  // when the connection of a session that was up has dropped).
  struct Turn {
    std::shared_ptr<SocketHandle> socket;
    Bytes chunk;
  };
  // How a drain ended: what it did not deliver and why, and the connection when
  // its device has everything but has not ended its side yet (see TLingering).
  struct DrainEnd {
    size_t undelivered = 0;
    std::string why;
    std::shared_ptr<SocketHandle> lingering;
  };

  // Queues a data chunk or a command; false once the session is closed (the
  // bytes then belong to the next session).
  bool Push(Bytes chunk);
  bool PushCommand(Bytes command);
  // Data accepted and not yet handed to the kernel: queued, the unsent rest of a
  // chunk, and the data chunk a send or the drain has in hand.
  size_t HeldBytes() const;
  // Commands, data or the unsent rest of a chunk wait to be sent.
  bool Waiting() const;
  // Gives the queues' storage back when they are empty.
  void ReleaseIfEmpty();

  // The connection: set when it comes up, taken when it has dropped. Until its
  // first connection a session keeps what it queued waiting.
  void SetSocket(std::shared_ptr<SocketHandle> socket);
  // Takes the socket of a connection that has dropped; `dropped` gets the bytes
  // of the unsent rest of a chunk, which never starts a new connection.
  std::shared_ptr<SocketHandle> TakeSocket(size_t& dropped);
  std::shared_ptr<SocketHandle> Socket() const;

  // The send task's next turn: the unsent rest of a chunk, else a command, else
  // data. None while a send is under way, once the session is closed, before its
  // first connection, or when nothing waits.
  std::optional<Turn> BeginSend();
  // A send on the writer's thread: the socket, when the session is up and
  // nothing waits or is under way.
  std::shared_ptr<SocketHandle> BeginDirectSend();
  // Ends the send under way on `used`; `rest` (what it did not send) goes out
  // first next, on that socket only: when the session's socket is another one
  // by now (or none), the rest is dropped and `dropped` gets its size. False
  // when the session was closed meanwhile.
  bool EndSend(const std::shared_ptr<SocketHandle>& used, Bytes rest, size_t& dropped);

  // Takes no send and no bytes any more; what the device sends from now on is
  // dropped. Returns the socket.
  std::shared_ptr<SocketHandle> Close();
  // Moves the commands of a closed session that goes nowhere to `next`, ahead of
  // any it holds.
  void HandCommandsTo(TSession& next);
  // Sends what is left on the session's socket, after the send under way, and
  // ends the connection: with a FIN, done once the kernel holds nothing the peer
  // has not acknowledged (the FIN included); with a reset when the peer has made
  // no progress for `stall`, the connection failed, or the drain was aborted.
  // What the device sends meanwhile is read and dropped. When it returns the
  // connection has ended at the device or is handed back to linger; the result
  // counts what was not delivered (nothing once aborted: nobody is told).
  DrainEnd Drain(std::chrono::milliseconds stall);
  // Drops what is queued (a closed session whose connection could not be made):
  // the bytes dropped.
  size_t Discard();
  // Ends a drain at once, dropping what is left, and wakes a send under way.
  void Abort();
  bool Aborted() const { return aborted_; }
  // The drain gives up at `at` (or at an earlier time given before) as it does
  // for a stalled device, counting what the device has not acknowledged by then
  // (a session closed with a bound on its delivery).
  void GiveUpAt(std::chrono::steady_clock::time_point at);
  std::chrono::steady_clock::time_point GiveUpTime() const;
  bool GivenUp() const { return std::chrono::steady_clock::now() >= GiveUpTime(); }

 private:
  // The unsent rest of a chunk, else a command, else the oldest data chunk; none
  // when nothing waits. Marks a data chunk as in hand.
  std::optional<Bytes> TakeChunkLocked();
  size_t HeldBytesLocked() const;
  // Waits until no send is under way, or for `ms` at most; true when none is.
  bool WaitSendEnded(int ms);
  DrainEnd Clear(size_t lost, std::string why);

  mutable std::mutex mutex_;
  std::condition_variable cv_;  // a send ended, or the drain is aborted
  std::shared_ptr<SocketHandle> socket_;
  // Pushed to and taken from under mutex_ only: nothing joins a closed session.
  ChunkQueue commands_;
  ChunkQueue data_;
  Bytes rest_;            // the unsent tail of the last chunk, for the same socket
  size_t in_hand_ = 0;    // data bytes of the chunk a send or the drain holds
  bool sending_ = false;  // a send is under way (the send task's or a writer's)
  bool connected_once_ = false;
  bool closed_ = false;
  std::atomic<bool> aborted_{false};
  std::atomic<std::chrono::steady_clock::rep> give_up_at_{std::chrono::steady_clock::time_point::max()
                                                               .time_since_epoch()
                                                               .count()};
};

// Connections whose device has every byte and the FIN but has not ended its side:
// what the device still sends is read and dropped until it does, so that closing
// them answers nothing with a reset (a device may take a reset as the loss of
// what it has not read yet). They hold back no other connection. One is closed
// once its device ends its side, after it has been silent for the stall limit,
// after kLongest in all, or to make room: at most kMost at once (a new one waits
// up to kLooksForRoom * kLookMs for room before the oldest is closed).
class TLingering {
 public:
  static constexpr size_t kMost = 4;
  static constexpr std::chrono::seconds kLongest{30};
  static constexpr int kLookMs = 20;
  static constexpr int kLooksForRoom = 5;

  void Add(std::shared_ptr<SocketHandle> socket, std::chrono::milliseconds silence);
  // Reads what the devices send, for up to `ms`, and closes those that are done.
  void Serve(int ms);
  bool Empty() const;
  size_t Size() const;
  // For Free and unloading.
  void CloseAll();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::shared_ptr<SocketHandle> socket;
    std::chrono::milliseconds silence;
    Clock::time_point heard, latest;
    bool ended = false;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The sessions of one connection in the order in which they reach the device:
// the closed ones that still have something to deliver, oldest first, then the
// current one. One connection at a time stands at the device: a closed session
// is delivered (on the connection it had, else on one made for it) only after
// the one before it has ended there, and the current session connects only once
// no closed one is left. A closed session that has neither a connection nor
// data goes nowhere; its commands pass to the next session.
class TSessionLine {
 public:
  // Data held (every session's, see TSession::HeldBytes) and closed sessions
  // waiting, at which writes are refused.
  static constexpr size_t kMaxHeldBytes = 4u << 20;
  static constexpr size_t kMaxClosed = 64;

  TSessionLine() : current_(std::make_shared<TSession>()) {}

  std::shared_ptr<TSession> Current() const;
  // Gives a connection that has just come up to the session that reaches the
  // device next: the oldest closed session when it still needs a connection of
  // its own, else (when `to_current`) the current session when no closed one
  // waits. Who took it; kNobody changes nothing.
  enum class Taker { kNobody, kClosed, kCurrent };
  Taker Give(std::shared_ptr<SocketHandle> socket, bool to_current);
  // Closes the current session and begins the next one. The socket of the one
  // ended, and whether it joined the closed sessions to be delivered.
  struct Ended {
    std::shared_ptr<SocketHandle> socket;
    bool queued = false;
  };
  Ended Rotate();
  // The oldest closed session, or none.
  std::shared_ptr<TSession> Oldest() const;
  // The oldest closed session has been delivered (or given up).
  void Delivered(const std::shared_ptr<TSession>& session);
  bool ClosedWaiting() const;
  // A write finds no room: kMaxHeldBytes or more held, or kMaxClosed closed
  // sessions waiting.
  bool Full() const;
  // For Free and unloading: every closed session ends at once.
  void AbortClosed();
  // Every closed session's drain gives up at `at` (TSession::GiveUpAt).
  void GiveUpClosedAt(std::chrono::steady_clock::time_point at);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<TSession> current_;  // never none
  std::deque<std::shared_ptr<TSession>> closed_;
};

}  // namespace pv::portlink
