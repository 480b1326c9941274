// One session of a connection: from the Open that starts it to the Close that
// ends it. It owns the data written during it, the socket that data leaves on,
// and whether a send is under way on that socket; once closed, its drain sends
// what is left and ends its connection. A chunk taken from a session leaves on
// that session's socket and on no other.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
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

  // Queues a data chunk; false once the session is closed.
  bool Push(Bytes chunk);
  // Data bytes held, the unsent rest of a chunk included.
  size_t QueuedBytes() const;
  bool HasData() const;
  // Gives the queue's storage back when it is empty.
  void ReleaseIfEmpty();

  // The connection: set when it comes up, taken when it is dropped (the unsent
  // rest of a chunk goes with it). Until its first connection a session keeps its
  // data waiting.
  void SetSocket(std::shared_ptr<SocketHandle> socket);
  std::shared_ptr<SocketHandle> TakeSocket();
  std::shared_ptr<SocketHandle> Socket() const;

  // The send task's next turn: the unsent rest of a chunk, else a command from
  // `commands`, else data. None while a send is under way, once the session is
  // closed, before its first connection, or when nothing waits.
  std::optional<Turn> BeginSend(ChunkQueue& commands);
  // A send on the writer's thread: the socket, when the session is up and
  // nothing waits or is under way.
  std::shared_ptr<SocketHandle> BeginDirectSend(const ChunkQueue& commands);
  // Ends the send under way; `rest` (what it did not send) goes out first next.
  // False when the session was closed meanwhile.
  bool EndSend(Bytes rest = {});

  // Takes no send any more; returns the socket.
  std::shared_ptr<SocketHandle> Close();
  // Sends what is left on the session's socket, after the send under way, and
  // ends the connection: with a FIN, done once the peer has acknowledged every
  // byte and the FIN; with a reset when the peer took nothing for `stall` or the
  // drain was aborted. Either way the connection has ended at the peer when it
  // returns.
  void Drain(std::chrono::milliseconds stall);
  // Ends a drain at once, dropping what is left, and wakes a send under way.
  void Abort();

 private:
  // The unsent rest of a chunk, else the oldest data chunk; none when neither waits.
  std::optional<Bytes> TakeChunkLocked();

  mutable std::mutex mutex_;
  std::condition_variable cv_;  // a send ended, or the drain is aborted
  std::shared_ptr<SocketHandle> socket_;
  // Pushed to and taken from under mutex_ only: a chunk never joins a closed session.
  ChunkQueue data_;
  Bytes rest_;  // the unsent tail of the last chunk, for the same socket
  bool sending_ = false;
  bool connected_once_ = false;
  bool closed_ = false;
  std::atomic<bool> aborted_{false};
};

}  // namespace pv::portlink
