// The one inotify descriptor through which the kernel reports every open and
// close of the ports' slave nodes, read into a list of reports per node. Any
// thread may read what the kernel holds (a writer asking whether its own port
// has reports still to be acted on); the main loop acts on them. One descriptor
// serves every port: the kernel allows a user few of them.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pv {

class PtyNodeWatch : public std::enable_shared_from_this<PtyNodeWatch> {
 public:
  explicit PtyNodeWatch(asio::io_context& context);  // throws with the reason
  PtyNodeWatch(const PtyNodeWatch&) = delete;
  PtyNodeWatch& operator=(const PtyNodeWatch&) = delete;

  // Runs `act` on the main loop whenever reports wait.
  void Start(std::function<void()> act);
  // Ends the watching; on the main loop, or once it has stopped.
  void Close();

  // Watches the node's opens and closes; returns its watch descriptor. Throws.
  int Add(const std::string& path);
  // Any thread.
  void Remove(int wd);

  // Reports of the node wait to be acted on or are being acted on (what the
  // kernel holds is read first). Any thread.
  bool Pending(int wd);

  struct Reports {
    std::map<int, std::vector<uint32_t>> masks;  // per node, in the order they came
    bool lost = false;  // the kernel dropped reports: every node is in `masks`
  };
  // Main loop: takes every report read so far (after reading what the kernel
  // holds). Each node taken stays pending until Done.
  Reports Take();
  // Main loop, while the node's reports are acted on: those read since.
  std::vector<uint32_t> TakeMore(int wd);
  // Main loop: as TakeMore, waiting up to `most` for the node's next reports.
  std::vector<uint32_t> AwaitMore(int wd, std::chrono::microseconds most);
  void Done(int wd);
  // Main loop: reports taken and not acted on yet go back ahead of the node's
  // list, and the loop comes back to them in a later turn.
  void PutBack(int wd, std::vector<uint32_t> masks);
  // Main loop: acts on what waits now, as `act` does.
  void ActNow();
  // Nobody reads the kernel's reports while the lock lives: the reports of
  // an open and close made meanwhile are read together, in one list.
  std::unique_lock<std::mutex> HoldReads() { return std::unique_lock(mutex_); }

 private:
  struct Node {
    std::vector<uint32_t> masks;
    bool acting = false;
    bool put_back = false;  // to be taken in the next turn, also without reports
  };
  // Reads what the kernel holds into the lists; true when reports came.
  bool ReadLocked();
  void PostAct();
  void Arm();

  asio::io_context& context_;
  asio::posix::stream_descriptor descriptor_;
  std::function<void()> act_;  // set once by Start
  std::atomic<bool> posted_{false};
  std::mutex mutex_;
  int fd_ = -1;  // -1 once closed, so that a reused number is never read
  std::map<int, Node> nodes_;
  bool lost_ = false;  // reports dropped and not yet taken
};

}  // namespace pv
