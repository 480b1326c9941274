// Virtual serial ports on pseudo-terminals.
//
// A port is a pty master kept by this process; applications open the slave
// through a symbolic link named after the port. The master is read in packet
// mode (data packets carry what the application wrote). An application's open
// is seen through inotify on the slave node; its last close as hang-up (EIO) on
// the master, which is watched only while the port is open because hang-up is
// level-triggered.
//
// The application's settings are read, never written back: before each batch
// of its bytes is handed over (so that a rate change reaches the bridge ahead
// of the bytes written after it) and on a timer while it holds the port. The
// change notices of EXTPROC would need the flag switched with the application's
// input processing, and the kernel can only replace a tty's settings whole, so
// each switch could undo a change the application made at that moment.
#include "pv/PtyPortBus.h"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "Termios2.h"
#include "pv/MainLoop.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {

constexpr size_t kPacketSize = 4096;
constexpr size_t kMaxPending = 65536;
// Besides before each batch of bytes, the settings are looked at on a timer:
// every 50 ms after an open or a change, backing off to once a second.
constexpr auto kSettingsPoll = std::chrono::milliseconds(50);
constexpr auto kQuietSettingsPoll = std::chrono::milliseconds(1000);
constexpr uint32_t kNodeEvents = IN_OPEN;  // a close is seen as hang-up on the master

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::string ReadLink(const std::string& path) {
  char buffer[4096];
  const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

// Stop bits as a pty can carry them: one, or two (also for one and a half).
int32_t StopBitsOf(int32_t value) { return value == 0 ? 0 : 2; }
int32_t StopBitsOf(const termios2& t) { return (t.c_cflag & CSTOPB) ? 2 : 0; }

}  // namespace

bool IsValidPortName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

class PtyPortBus;

class PtyPort final : public IVirtualPort, public std::enable_shared_from_this<PtyPort> {
 public:
  PtyPort(asio::io_context& context, std::string name, std::string link_path)
      : context_(context),
        name_(std::move(name)),
        link_path_(std::move(link_path)),
        master_(context),
        poll_timer_(context) {}

  ~PtyPort() override {
    if (watch_fd_ >= 0 && watch_ >= 0) ::inotify_rm_watch(watch_fd_, watch_);
  }

  // Makes the pty with the port's initial settings; the link comes later.
  void Open(const PtyPortSettings& settings) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw SystemError("posix_openpt");
    master_.assign(fd);
    char slave[128];
    if (::grantpt(fd) != 0 || ::unlockpt(fd) != 0 || ::ptsname_r(fd, slave, sizeof slave) != 0)
      throw SystemError("pseudo-terminal set-up");
    slave_path_ = slave;

    termios2 t{};
    t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER;
    t.c_cc[VMIN] = 1;
    t.c_ispeed = t.c_ospeed = static_cast<speed_t>(settings.initial_baudrate);
    if (::ioctl(fd, TCSETS2, &t) != 0) throw SystemError("TCSETS2");
    baudrate_ = settings.initial_baudrate;
    int packet = 1;
    if (::ioctl(fd, TIOCPKT, &packet) != 0) throw SystemError("TIOCPKT");
    // One open and close of the slave: hang-up is reported only after a first open.
    const int s = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) throw SystemError("open " + slave_path_);
    ::close(s);
    if (::chmod(slave, 0660) != 0) throw SystemError("chmod " + slave_path_);
    if (!settings.group.empty()) {
      struct group* g = ::getgrnam(settings.group.c_str());
      if (!g) throw std::runtime_error(fmt::format("unknown group \"{}\"", settings.group));
      if (::chown(slave, static_cast<uid_t>(-1), g->gr_gid) != 0) throw SystemError("chown " + slave_path_);
    }
  }

  void Watch(int inotify_fd) {
    watch_fd_ = inotify_fd;
    watch_ = ::inotify_add_watch(inotify_fd, slave_path_.c_str(), kNodeEvents);
    if (watch_ < 0) throw SystemError("inotify_add_watch " + slave_path_);
  }
  int WatchDescriptor() const { return watch_; }
  const std::string& SlavePath() const { return slave_path_; }
  // Changed and read under the bus's lock (or once the port has left the bus).
  const std::string& LinkPath() const { return link_path_; }
  void SetLinkPath(std::string path) { link_path_ = std::move(path); }

  // The link is still ours: a symbolic link to our slave node.
  bool LinkIsOurs() const { return ReadLink(link_path_) == slave_path_; }

  // Leaves the bus (on any thread): the link goes at once, the descriptors with
  // the last user.
  void Detach() {
    created_ = false;
    if (LinkIsOurs()) ::unlink(link_path_.c_str());
    if (watch_fd_ >= 0 && watch_ >= 0) ::inotify_rm_watch(watch_fd_, watch_);
    watch_ = -1;
    auto self = shared_from_this();
    try {
      RunInMainThread([self] { self->StopWatching(); });
    } catch (const std::exception&) {
      // The loop has stopped: nothing waits on the descriptors any more.
    }
  }

  // ---- inotify (main loop)
  void OnNodeEvent(uint32_t mask) {
    // Whose open it was is asked of the kernel, not counted: inotify merges an
    // application's open with our own flush open that follows it at once. An
    // application that opened, wrote and closed before the loop looked holds
    // nothing any more, but its bytes wait in the master: that was a session.
    if ((mask & IN_OPEN) && !opened_ && created_ && (SlaveHeld() || TakeLeftBytes())) HandleOpen();
  }

  // Some descriptor of the slave is open: the master reports no hang-up.
  bool SlaveHeld() {
    pollfd p{master_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
  }

  // While no application holds the port: reads the master up to the first data
  // packet, which it keeps. Status packets alone (our own flush, settings of an
  // application that wrote nothing) are no session.
  bool TakeLeftBytes() {
    uint8_t packet[kPacketSize + 1];
    for (;;) {
      const ssize_t n = ::read(master_.native_handle(), packet, sizeof packet);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;  // EIO: nothing left; EAGAIN: held again, its open is on its way
      if (packet[0] != TIOCPKT_DATA || n == 1) continue;
      std::lock_guard lock(pending_mutex_);
      pending_.insert(pending_.end(), packet + 1, packet + n);
      return true;
    }
  }

  // ---- IVirtualPort
  const std::string& Name() const override { return name_; }

  uint64_t Subscribe(VirtualPortEvents events) override {
    auto stored = std::make_shared<const VirtualPortEvents>(std::move(events));
    std::unique_lock dispatch = LockDispatch();
    uint64_t token;
    {
      std::lock_guard lock(events_mutex_);
      events_ = std::move(stored);
      token = ++token_;
    }
    // Bytes held back for the bridge before are offered to this one.
    ResumeRead();
    return token;
  }

  void Unsubscribe(uint64_t token) override {
    std::unique_lock dispatch = LockDispatch();
    std::lock_guard lock(events_mutex_);
    if (token != token_) return;
    events_.reset();
    ResumeRead();  // held-back bytes now have no taker: drop them, read on
  }

  bool IsCreated() const override { return created_; }
  bool IsOpened() const override { return opened_; }

  std::string PortOpenAppPath() const override {
    if (!opened_) return {};
    const int pid = FindHolder();
    if (pid <= 0) return "unknown";  // held, but the holder is not visible to us
    const std::string exe = ReadLink(fmt::format("/proc/{}/exe", pid));
    return exe.empty() ? fmt::format("pid {}", pid) : exe;
  }
  int32_t PortOpenAppId() const override { return opened_ ? FindHolder() : 0; }

  int32_t Baudrate() const override {
    std::lock_guard lock(settings_mutex_);
    return baudrate_;
  }
  // A rate the device reports (or the configuration sets). While an
  // application holds the port it goes to the application's side only when
  // that does not undo the application's own choice: not over a change the
  // layer has not seen yet, and not over one the device has not answered yet
  // (a report that differs from it answers an older command).
  void SetBaudrate(int32_t value) override {
    if (value <= 0) return;
    ApplyReport([&](termios2& t) {
      if (opened_ && static_cast<int32_t>(t.c_ospeed) != baudrate_) return false;
      if (unanswered_baudrate_ != 0) {
        if (value == unanswered_baudrate_) unanswered_baudrate_ = 0;
        return false;
      }
      baudrate_ = value;
      if (value == static_cast<int32_t>(t.c_ospeed)) return false;
      t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
      t.c_ispeed = t.c_ospeed = static_cast<speed_t>(value);
      return true;
    });
  }
  // Data bits and parity do not reach a pty (the kernel forces 8 bits, no
  // parity): they are kept for the device only.
  int32_t Databits() const override {
    std::lock_guard lock(settings_mutex_);
    return databits_;
  }
  void SetDatabits(int32_t value) override {
    std::lock_guard lock(settings_mutex_);
    databits_ = value;
  }
  int32_t Parity() const override {
    std::lock_guard lock(settings_mutex_);
    return parity_;
  }
  void SetParity(int32_t value) override {
    std::lock_guard lock(settings_mutex_);
    parity_ = value;
  }
  int32_t StopBits() const override {
    std::lock_guard lock(settings_mutex_);
    return stop_bits_;
  }
  // Stop bits the device reports, under the same rule as its rate.
  void SetStopBits(int32_t value) override {
    ApplyReport([&](termios2& t) {
      if (opened_ && StopBitsOf(t) != StopBitsOf(stop_bits_)) return false;
      if (unanswered_stop_bits_ >= 0) {
        if (StopBitsOf(value) == StopBitsOf(unanswered_stop_bits_)) unanswered_stop_bits_ = -1;
        return false;
      }
      stop_bits_ = value;
      // One and a half stop bits have no flag of their own: CSTOPB stands for both.
      if (StopBitsOf(value) == StopBitsOf(t)) return false;
      t.c_cflag ^= CSTOPB;
      return true;
    });
  }
  // A pty has no modem lines and no break.
  bool SetCTS(bool) override { return false; }
  bool SetDSR(bool) override { return false; }
  bool SetDCD(bool) override { return false; }
  bool SetRING(bool) override { return false; }
  bool SetBreak(bool) override { return false; }
  // No baud-rate pacing on a pty.
  bool SetStrictBaudrate(bool) override { return false; }

  void ResumeRead() override {
    asio::post(context_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->paused_) return;
      self->paused_ = false;
      self->DeliverPending();
    });
  }

  size_t Read(std::span<uint8_t> buffer) override {
    std::lock_guard lock(pending_mutex_);
    const size_t n = std::min(buffer.size(), pending_.size() - pending_offset_);
    std::memcpy(buffer.data(), pending_.data() + pending_offset_, n);
    pending_offset_ += n;
    if (pending_offset_ == pending_.size()) {
      pending_.clear();
      pending_offset_ = 0;
    }
    return n;
  }

  size_t Write(std::span<const uint8_t> data, std::chrono::milliseconds max_wait,
               const std::function<bool()>& cancel) override {
    if (!opened_) return 0;
    const int fd = master_.native_handle();
    const auto deadline = std::chrono::steady_clock::now() + max_wait;
    size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      // The application does not read: wait for room, bounded.
      const auto now = std::chrono::steady_clock::now();
      if (!opened_ || now >= deadline || (cancel && cancel())) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 50)));
    }
    return done;
  }

 private:
  std::unique_lock<std::mutex> LockDispatch() {
    // From inside a handler the dispatch lock is ours already.
    if (dispatching_.load() == std::this_thread::get_id()) return {};
    return std::unique_lock(dispatch_mutex_);
  }

  template <typename F>
  void Dispatch(F&& call) {
    std::lock_guard dispatch(dispatch_mutex_);
    std::shared_ptr<const VirtualPortEvents> events;
    {
      std::lock_guard lock(events_mutex_);
      events = events_;
    }
    if (!events) return;
    dispatching_ = std::this_thread::get_id();
    try {
      call(*events);
    } catch (...) {
      // A handler's failure stays with the handler.
    }
    dispatching_ = std::thread::id();
  }

  int FindHolder() const {
    const int self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    int found = 0;
    while (dirent* entry = ::readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid <= 0 || pid == self) continue;
      const std::string fd_dir = fmt::format("/proc/{}/fd", pid);
      DIR* fds = ::opendir(fd_dir.c_str());
      if (!fds) continue;
      while (dirent* fd = ::readdir(fds)) {
        if (fd->d_name[0] == '.') continue;
        if (ReadLink(fd_dir + "/" + fd->d_name) == slave_path_) {
          found = pid;
          break;
        }
      }
      ::closedir(fds);
      if (found) break;
    }
    ::closedir(proc);
    return found;
  }

  void HandleOpen() {
    opened_ = true;
    hang_up_ = false;
    ForgetUnanswered();
    Dispatch([](const VirtualPortEvents& e) {
      if (e.OnOpenClose) e.OnOpenClose(true);
    });
    // A fresh opener is told the port's current settings, as a real port's
    // driver reports them when the application first configures it.
    const int32_t baud = Baudrate();
    int32_t stop, parity, bits;
    {
      std::lock_guard lock(settings_mutex_);
      stop = stop_bits_;
      parity = parity_;
      bits = databits_;
    }
    Dispatch([&](const VirtualPortEvents& e) {
      if (e.OnBaudRate) e.OnBaudRate(baud);
      if (e.OnLineControl) e.OnLineControl(stop, parity, bits);
    });
    SetModemOutputs(baud != 0);
    CheckSettings();
    poll_interval_ = kSettingsPoll;
    PollSettings();
    ArmRead();
  }

  void HandleClose() {
    opened_ = false;
    poll_timer_.cancel();
    ForgetUnanswered();
    SetModemOutputs(false);
    // Bytes written for the application that just left would reach the next
    // opener: a brief open of the slave flushes them (the master cannot).
    const int s = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) {
      ::tcflush(s, TCIFLUSH);
      ::close(s);
    }
    Dispatch([](const VirtualPortEvents& e) {
      if (e.OnOpenClose) e.OnOpenClose(false);
    });
  }

  // DTR and RTS as a real port drives them: on while open at a rate other than 0.
  void SetModemOutputs(bool on) {
    if (on == modem_outputs_) return;
    modem_outputs_ = on;
    Dispatch([on](const VirtualPortEvents& e) {
      if (e.OnDTR) e.OnDTR(on);
      if (e.OnRTS) e.OnRTS(on);
    });
  }

  void ArmRead() {
    if (!created_ || !opened_) return;
    master_.async_wait(asio::posix::stream_descriptor::wait_read,
                       [self = shared_from_this()](const std::error_code& ec) {
                         if (!ec) self->OnReadable();
                       });
  }

  void OnReadable() {
    if (!opened_ || !created_) return;
    uint8_t packet[kPacketSize + 1];
    bool got_data = false;
    for (;;) {
      {
        std::lock_guard lock(pending_mutex_);
        if (pending_.size() - pending_offset_ >= kMaxPending) break;
      }
      const ssize_t n = ::read(master_.native_handle(), packet, sizeof packet);
      if (n > 0) {
        if (packet[0] == TIOCPKT_DATA && n > 1) {
          std::lock_guard lock(pending_mutex_);
          pending_.insert(pending_.end(), packet + 1, packet + n);
          got_data = true;
        }
        // A short packet took all there was: the bytes go out now, without a
        // read that would only say so; the re-armed wait reports anything newer.
        if (static_cast<size_t>(n) < sizeof packet) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      hang_up_ = true;  // EIO: the last application closed the slave
      break;
    }
    if (got_data) CheckSettings();  // a change ahead of these bytes is told first
    DeliverPending();
  }

  size_t PendingSize() {
    std::lock_guard lock(pending_mutex_);
    return pending_.size() - pending_offset_;
  }

  // Runs `change` on the settings read just now and writes them back when it
  // says so; `change` updates the remembered values with them, so that the
  // layer's own change is not taken for the application's.
  template <typename F>
  void ApplyReport(F&& change) {
    std::lock_guard lock(settings_mutex_);
    termios2 t{};
    if (::ioctl(master_.native_handle(), TCGETS2, &t) != 0) return;
    if (change(t)) ::ioctl(master_.native_handle(), TCSETS2, &t);
  }

  // A new session: the device's reports apply again until the application
  // chooses for itself.
  void ForgetUnanswered() {
    std::lock_guard lock(settings_mutex_);
    unanswered_baudrate_ = 0;
    unanswered_stop_bits_ = -1;
  }

  void DropPending() {
    std::lock_guard lock(pending_mutex_);
    pending_.clear();
    pending_offset_ = 0;
  }

  // Hands waiting bytes to the bridge one read at a time, yielding to the loop
  // in between; then reads on, or reports the close once all is delivered. A
  // bridge that takes nothing has no room: the bytes wait, the master is not
  // read (so the application's writes block) until it calls ResumeRead.
  void DeliverPending() {
    if (!created_) return DropPending();
    const size_t before = PendingSize();
    if (before > 0) {
      bool offered = false;
      Dispatch([before, &offered](const VirtualPortEvents& e) {
        if (!e.OnRxChar) return;
        offered = true;
        e.OnRxChar(static_cast<int32_t>(before));
      });
      if (PendingSize() == before) {
        if (offered) {
          paused_ = true;
          return;
        }
        DropPending();  // nobody reads this port: the bytes have no taker
      }
    }
    if (PendingSize() > 0) {
      asio::post(master_.get_executor(), [self = shared_from_this()] { self->DeliverPending(); });
      return;
    }
    if (hang_up_) {
      hang_up_ = false;
      HandleClose();
      return;
    }
    ArmRead();
  }

  // Reads the application's settings and reports what changed; true when
  // something did.
  bool CheckSettings() {
    int32_t baud = 0, stop = 0, parity = 0, bits = 0;
    bool baud_changed = false, line_changed = false;
    {
      std::lock_guard lock(settings_mutex_);
      termios2 t{};
      if (::ioctl(master_.native_handle(), TCGETS2, &t) != 0) return false;
      baud = static_cast<int32_t>(t.c_ospeed);
      baud_changed = baud != baudrate_;
      if (baud_changed) baudrate_ = unanswered_baudrate_ = baud;
      const int32_t termios_stop = StopBitsOf(t);
      if (termios_stop != StopBitsOf(stop_bits_)) {
        stop_bits_ = unanswered_stop_bits_ = termios_stop;
        line_changed = true;
      }
      stop = stop_bits_;
      parity = parity_;
      bits = databits_;
    }
    if (baud_changed)
      Dispatch([baud](const VirtualPortEvents& e) {
        if (e.OnBaudRate) e.OnBaudRate(baud);
      });
    if (line_changed)
      Dispatch([&](const VirtualPortEvents& e) {
        if (e.OnLineControl) e.OnLineControl(stop, parity, bits);
      });
    if (opened_) SetModemOutputs(baud != 0);
    return baud_changed || line_changed;
  }

  // Changes that no bytes follow are found on a timer while the port is open.
  void PollSettings() {
    poll_timer_.expires_after(poll_interval_);
    poll_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
      auto self = weak.lock();
      if (ec || !self || !self->opened_ || !self->created_) return;
      const bool changed = self->CheckSettings();
      self->poll_interval_ = changed ? kSettingsPoll : std::min(self->poll_interval_ * 2, kQuietSettingsPoll);
      self->PollSettings();
    });
  }

  void StopWatching() {
    std::error_code ignored;
    master_.cancel(ignored);
    poll_timer_.cancel();
    paused_ = false;
    DropPending();
  }

  asio::io_context& context_;
  const std::string name_;  // as first made; the link follows later spellings
  std::string link_path_;
  std::string slave_path_;
  asio::posix::stream_descriptor master_;
  asio::steady_timer poll_timer_;
  int watch_fd_ = -1;
  int watch_ = -1;
  std::atomic<bool> created_{true};
  std::atomic<bool> opened_{false};
  // Main loop only.
  bool hang_up_ = false;
  bool paused_ = false;  // the bridge had no room; waits for ResumeRead
  std::chrono::milliseconds poll_interval_ = kSettingsPoll;
  bool modem_outputs_ = false;

  mutable std::mutex settings_mutex_;
  int32_t baudrate_ = 9600;
  int32_t databits_ = 8;
  int32_t parity_ = 0;
  int32_t stop_bits_ = 0;
  // The application's latest rate and stop bits told to the bridge, until a
  // device report echoes them (0 and -1: none).
  int32_t unanswered_baudrate_ = 0;
  int32_t unanswered_stop_bits_ = -1;

  std::mutex pending_mutex_;
  std::vector<uint8_t> pending_;
  size_t pending_offset_ = 0;

  std::mutex dispatch_mutex_;  // held while a handler runs
  std::atomic<std::thread::id> dispatching_{};
  std::mutex events_mutex_;
  std::shared_ptr<const VirtualPortEvents> events_;
  uint64_t token_ = 0;
};

class PtyPortBus final : public IVirtualPortBus, public std::enable_shared_from_this<PtyPortBus> {
 public:
  PtyPortBus(asio::io_context& context, PtyPortSettings settings)
      : context_(context), settings_(std::move(settings)), inotify_(context) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw SystemError("inotify_init1");
    inotify_.assign(fd);
  }

  ~PtyPortBus() override {
    ResetBus();
    // The watch descriptor belongs to the loop: it is closed there while the loop runs.
    const auto close = [this] {
      std::error_code ignored;
      inotify_.cancel(ignored);
      inotify_.close(ignored);
    };
    try {
      RunInMainThread(close);
    } catch (const std::exception&) {
      close();  // the loop has stopped
    }
  }

  void Start() { ArmInotify(); }

  std::shared_ptr<IVirtualPort> CreateOrAttach(const std::string& name) override {
    if (!IsValidPortName(name))
      throw std::runtime_error(fmt::format("\"{}\" is not a valid port name (letters, digits, '_' and '-', "
                                           "at most 32 characters).",
                                           name));
    std::lock_guard lock(mutex_);
    if (auto it = FindPort(name); it != ports_.end()) {
      auto port = it->second;
      if (it->first != name) Rename(it, name);
      return port;
    }
    const std::string link = settings_.port_folder + "/" + name;
    LinkRecord record = ReadRecord();
    const bool stale = CheckLinkPlace(link, name, record);
    auto port = std::make_shared<PtyPort>(context_, name, link);
    port->Open(settings_);
    port->Watch(inotify_.native_handle());
    by_watch_[port->WatchDescriptor()] = port;
    const LinkEntry entry{name, port->SlavePath()};
    try {
      // Listed before the link exists, next to the link it replaces: whenever
      // the process ends, the link on disk is one the record names as ours.
      record.insert(entry);
      WriteRecord(record);
      PlaceLink(port->SlavePath(), link, stale);
    } catch (...) {
      by_watch_.erase(port->WatchDescriptor());
      DropFromRecord({entry});
      throw;
    }
    for (auto it = record.begin(); it != record.end();) it = it->first == name && *it != entry ? record.erase(it) : ++it;
    WriteRecordQuietly(record);
    ports_[name] = port;
    return port;
  }

  bool Remove(const std::string& name) override {
    std::shared_ptr<PtyPort> port;
    std::string linked_as;
    {
      std::lock_guard lock(mutex_);
      auto it = FindPort(name);
      if (it == ports_.end()) return true;
      if (it->second->IsOpened()) return false;
      port = it->second;
      linked_as = it->first;
      ports_.erase(it);
      by_watch_.erase(port->WatchDescriptor());
    }
    port->Detach();
    std::lock_guard lock(mutex_);
    DropFromRecord({{linked_as, port->SlavePath()}});
    return true;
  }

  bool Exists(const std::string& name) const override {
    std::lock_guard lock(mutex_);
    auto it = FindPort(name);
    return it != ports_.end() && it->second->IsCreated() && it->second->LinkIsOurs();
  }

  int32_t CountVirtualPort() const override {
    std::lock_guard lock(mutex_);
    return static_cast<int32_t>(ports_.size());
  }

  std::string EnumVirtualPort(int32_t index) const override {
    std::lock_guard lock(mutex_);
    if (index < 0 || index >= static_cast<int32_t>(ports_.size())) return {};
    auto it = ports_.begin();
    std::advance(it, index);
    return it->first;
  }

  void ResetBus() override {
    std::map<std::string, std::shared_ptr<PtyPort>> ports;
    {
      std::lock_guard lock(mutex_);
      ports.swap(ports_);
      by_watch_.clear();
    }
    LinkRecord gone;
    for (auto& [name, port] : ports) {
      port->Detach();
      gone.insert({name, port->SlavePath()});
    }
    if (gone.empty()) return;
    std::lock_guard lock(mutex_);
    DropFromRecord(gone);
  }

 private:
  using Ports = std::map<std::string, std::shared_ptr<PtyPort>>;

  // Port names are one name in any letter case; ports_ is keyed by the
  // spelling of the link.
  template <typename Map>
  static auto FindIn(Map& ports, const std::string& name) {
    return std::find_if(ports.begin(), ports.end(), [&](const auto& entry) { return EqualsNoCase(entry.first, name); });
  }
  Ports::iterator FindPort(const std::string& name) { return FindIn(ports_, name); }
  Ports::const_iterator FindPort(const std::string& name) const { return FindIn(ports_, name); }

  // The port's link takes the new spelling: the new link is made before the old
  // one goes, so that the port is reachable throughout. Under mutex_.
  void Rename(Ports::iterator it, const std::string& name) {
    const std::shared_ptr<PtyPort> port = it->second;
    const std::string link = settings_.port_folder + "/" + name;
    LinkRecord record = ReadRecord();
    const bool stale = CheckLinkPlace(link, name, record);
    const LinkEntry entry{name, port->SlavePath()};
    record.insert(entry);
    WriteRecord(record);
    try {
      PlaceLink(port->SlavePath(), link, stale);
    } catch (...) {
      DropFromRecord({entry});
      throw;
    }
    if (port->LinkIsOurs()) ::unlink(port->LinkPath().c_str());
    record.erase({it->first, port->SlavePath()});
    std::erase_if(record, [&](const LinkEntry& e) { return e.first == name && e != entry; });
    WriteRecordQuietly(record);
    port->SetLinkPath(link);
    ports_.erase(it);
    ports_[name] = port;
  }

  // The links this service made in the port folder (name, target), kept in a
  // file there so that a run after a crash knows its predecessor's links.
  using LinkEntry = std::pair<std::string, std::string>;
  using LinkRecord = std::set<LinkEntry>;
  static constexpr const char* kRecordName = ".portvane-links";

  std::string RecordPath() const { return settings_.port_folder + "/" + kRecordName; }

  // Lines "<name>\t<target>"; anything else is ignored, and so is a record that
  // is not a regular file of its own.
  LinkRecord ReadRecord() const {
    LinkRecord record;
    const int fd = ::open(RecordPath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return record;
    struct stat st {};
    std::string text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= (1 << 20)) {
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const size_t tab = line.find('\t');
      if (tab == std::string::npos) continue;
      std::string name = line.substr(0, tab);
      std::string target = line.substr(tab + 1);
      if (IsValidPortName(name) && !target.empty()) record.insert({std::move(name), std::move(target)});
    }
    return record;
  }

  // Replaces the record whole (a temporary file renamed into place); an empty
  // record removes the file.
  void WriteRecord(const LinkRecord& record) const {
    const std::string path = RecordPath();
    if (record.empty()) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw SystemError("unlink " + path);
      return;
    }
    std::string text;
    for (const auto& [name, target] : record) text += name + "\t" + target + "\n";
    static std::atomic<uint64_t> counter{0};
    const std::string temp = fmt::format("{}~{}.{}", path, ::getpid(), ++counter);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw SystemError("open " + temp);
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    const bool written = done == text.size() && ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
      const int failure = written ? errno : error;
      ::unlink(temp.c_str());
      errno = failure;
      throw SystemError("write " + path);
    }
  }

  // For changes after the fact: a record that keeps one entry too many is safe.
  void WriteRecordQuietly(const LinkRecord& record) const {
    try {
      WriteRecord(record);
    } catch (const std::exception&) {
      // The stale entry names a link we made; it only lets a later run take it over.
    }
  }

  void DropFromRecord(const LinkRecord& gone) const {
    LinkRecord record = ReadRecord();
    size_t dropped = 0;
    for (const auto& entry : gone) dropped += record.erase(entry);
    if (dropped > 0) WriteRecordQuietly(record);
  }

  // Whether the place of the link is free (false) or holds a link that may be
  // replaced (true): one this service made (named in the record with the
  // target it still has, also when a new pty now has that number), or one to a
  // /dev/pts node that no longer exists. Anything else is not ours to replace.
  static bool CheckLinkPlace(const std::string& link, const std::string& name, const LinkRecord& record) {
    struct stat st {};
    if (::lstat(link.c_str(), &st) != 0) {
      if (errno == ENOENT) return false;
      throw SystemError("lstat " + link);
    }
    const std::string target = S_ISLNK(st.st_mode) ? ReadLink(link) : std::string();
    if (!target.empty() && record.count({name, target}) > 0) return true;
    if (target.rfind("/dev/pts/", 0) == 0 && ::access(target.c_str(), F_OK) != 0) return true;
    throw std::runtime_error(fmt::format("\"{}\" exists and is not a port of this service.", link));
  }

  // Link to a temporary name, then rename into place: the link appears whole.
  static void PlaceLink(const std::string& target, const std::string& link, bool replace_stale) {
    static std::atomic<uint64_t> counter{0};
    const auto slash = link.rfind('/');
    const std::string temp = fmt::format("{}/.{}.{}.{}", link.substr(0, slash), link.substr(slash + 1), ::getpid(),
                                         ++counter);
    if (::symlink(target.c_str(), temp.c_str()) != 0) throw SystemError("symlink " + temp);
    const int rc = replace_stale ? ::rename(temp.c_str(), link.c_str())
                                 : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, link.c_str(), RENAME_NOREPLACE);
    if (rc != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      errno = error;
      throw SystemError("rename to " + link);
    }
  }

  void ArmInotify() {
    inotify_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [weak = weak_from_this()](const std::error_code& ec) {
                          if (ec) return;
                          if (auto self = weak.lock()) self->OnInotify();
                        });
  }

  void OnInotify() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      const ssize_t n = ::read(inotify_.native_handle(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        // Events were lost: any port may have been opened meanwhile.
        const bool lost = event->mask & IN_Q_OVERFLOW;
        std::vector<std::shared_ptr<PtyPort>> ports;
        {
          std::lock_guard lock(mutex_);
          if (lost) {
            for (const auto& entry : by_watch_)
              if (auto port = entry.second.lock()) ports.push_back(std::move(port));
          } else if (auto it = by_watch_.find(event->wd); it != by_watch_.end()) {
            if (auto port = it->second.lock()) ports.push_back(std::move(port));
          }
        }
        for (const auto& port : ports) port->OnNodeEvent(lost ? IN_OPEN : event->mask);
      }
    }
    ArmInotify();
  }

  asio::io_context& context_;
  const PtyPortSettings settings_;
  asio::posix::stream_descriptor inotify_;
  mutable std::mutex mutex_;
  Ports ports_;
  std::map<int, std::weak_ptr<PtyPort>> by_watch_;
};

std::shared_ptr<IVirtualPortBus> MakePtyPortBus(const PtyPortSettings& settings) {
  MainLoop* loop = MainLoop::Current();
  if (!loop) throw std::runtime_error("The virtual serial ports need the main loop.");
  auto bus = std::make_shared<PtyPortBus>(loop->Context(), settings);
  bus->Start();
  return bus;
}

}  // namespace pv
