// Virtual serial ports on pseudo-terminals.
//
// A port is a pty master kept by this process; applications open the slave
// through a symbolic link named after the port. The master is read in packet
// mode (data packets carry what the application wrote).
//
// Sessions: the kernel reports every open and close of the slave node through
// inotify, in order, whatever the port is doing; whether a descriptor is still
// open is asked of the master (hang-up). Reports that inotify merges or drops
// are made good from that answer after each batch. A session lasts from the
// first open to the last close: a second program that opens the port another
// holds changes no session. At the last close the layer ends the session for
// writers, reads what the application wrote before it for as long as nobody
// holds the port (so that none of it is the next application's; once the next
// has opened, the rest goes with its session, ahead of its own bytes), and
// opens the slave briefly, read-only, itself (the master cannot do either): to
// end the exclusive use the session's program may have set, and to flush what
// was written for it and not read, reporting those bytes. The layer's own
// opens are told from an application's by their close (applications write)
// and by counting.
// What the bridge is told goes through one queue in the application's order:
// its bytes, settings changes, opens and closes.
//
// The application's settings are read, never written back: before each batch
// of its bytes is queued (so that a rate change goes ahead of the bytes written
// after it) and on a timer while it holds the port. The change notices of
// EXTPROC would need the flag switched with the application's input
// processing, and the kernel can only replace a tty's settings whole, so each
// switch could undo a change the application made at that moment.
#include "PtyPort.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/post.hpp>
#include <cerrno>
#include <cstring>

#include "PtyLinkRecord.h"
#include "PtyNodeWatch.h"
#include "Termios2.h"
#include "pv/MainLoop.h"

namespace pv {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kPacketSize = 4096;
// Besides before each batch of bytes, the settings are looked at on a timer:
// every 50 ms after an open or a change, backing off to once a second.
constexpr auto kSettingsPoll = std::chrono::milliseconds(50);
constexpr auto kQuietSettingsPoll = std::chrono::milliseconds(1000);
// A writer waiting for room looks at its cancel test this often.
constexpr auto kWriteSlice = std::chrono::milliseconds(50);
// The kernel counts an application's open of the slave a moment before inotify
// reports it; so long a last close, with the port held, waits for that report
// before it is taken for one of two holders whose opens inotify merged. The
// loop waits: it happens only when the port is reopened at once, or after two
// opens in the same instant.
constexpr auto kOpenReportWait = std::chrono::milliseconds(2);
// How long a hang-up waits for the last bytes an application wrote to reach the master.
constexpr auto kHangUpQuiet = std::chrono::milliseconds(20);

// Stop bits as a pty can carry them: one, or two (also for one and a half).
int32_t StopBitsOf(int32_t value) { return value == 0 ? 0 : 2; }
int32_t StopBitsOf(const termios2& t) { return (t.c_cflag & CSTOPB) ? 2 : 0; }

// The shape of the layer's own brief open: an open that a read-only close follows at once.
bool OpenThenReadOnlyClose(const std::vector<uint32_t>& masks, size_t i) {
  return (masks[i] & IN_OPEN) && i + 1 < masks.size() && (masks[i + 1] & IN_CLOSE_NOWRITE);
}

}  // namespace

PtyPort::PtyPort(asio::io_context& context, std::string name, std::string link_path)
    : context_(context),
      name_(std::move(name)),
      link_path_(std::move(link_path)),
      master_(context),
      poll_timer_(context) {}

PtyPort::~PtyPort() {
  if (watch_ && node_ >= 0) watch_->Remove(node_);
}

void PtyPort::Open(const PtyPortSettings& settings) {
  const int fd = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw pty::SystemError("posix_openpt");
  master_.assign(fd);
  master_fd_ = fd;
  char slave[128];
  if (::grantpt(fd) != 0 || ::ptsname_r(fd, slave, sizeof slave) != 0) throw pty::SystemError("pseudo-terminal set-up");
  slave_path_ = slave;
  // Nobody can open the slave before it is unlocked: by then only its users may.
  RestrictSlave(settings.group);
  if (::unlockpt(fd) != 0) throw pty::SystemError("unlockpt");

  // Raw, 8 bits, the configured rate, and the control characters of a serial
  // port, which an application that turns on software flow control or line
  // editing relies on.
  termios2 t{};
  t.c_cflag = CS8 | CREAD | CLOCAL;
  pty::SetRate(t, static_cast<speed_t>(settings.initial_baudrate));
  pty::SetStandardControlCharacters(t);
  if (::ioctl(fd, TCSETS2, &t) != 0) throw pty::SystemError("TCSETS2");
  baudrate_ = settings.initial_baudrate;
  int packet = 1;
  if (::ioctl(fd, TIOCPKT, &packet) != 0) throw pty::SystemError("TIOCPKT");
  // One open and close of the slave (before the watch): hang-up is reported only after a first open.
  const int s = ::open(slave, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) throw pty::SystemError("open " + slave_path_);
  ::close(s);
}

// A new pty is its user's and group tty's, mode 0620: every program of group
// tty may write to it. The slave node becomes the service user's alone (0600),
// unless a group is named: then that group's too (0660), given before the mode
// lets a group read.
void PtyPort::RestrictSlave(const std::string& group) {
  if (::chmod(slave_path_.c_str(), 0600) != 0) throw pty::SystemError("chmod " + slave_path_);
  if (group.empty()) return;
  struct group* g = ::getgrnam(group.c_str());
  if (!g) throw std::runtime_error(fmt::format("unknown group \"{}\"", group));
  if (::chown(slave_path_.c_str(), static_cast<uid_t>(-1), g->gr_gid) != 0)
    throw pty::SystemError("chown " + slave_path_);
  if (::chmod(slave_path_.c_str(), 0660) != 0) throw pty::SystemError("chmod " + slave_path_);
}

void PtyPort::Watch(std::shared_ptr<PtyNodeWatch> watch) {
  watch_ = std::move(watch);
  node_ = watch_->Add(slave_path_);
}

bool PtyPort::LinkIsOurs() const { return pty::ReadLink(link_path_) == slave_path_; }

void PtyPort::Detach() {
  created_ = false;
  if (LinkIsOurs()) ::unlink(link_path_.c_str());
  if (watch_) watch_->Remove(node_.exchange(-1));
  {
    std::lock_guard lock(write_mutex_);
    live_ = kNoSession;
  }
  write_cv_.notify_all();
  auto self = shared_from_this();
  try {
    RunInMainThread([self] { self->StopWatching(); });
  } catch (const std::exception&) {
    // The loop has stopped: nothing waits on the descriptors any more.
  }
}

size_t PtyPort::HangUp() {
  size_t unread = 0;
  const auto hang_up = [&] {
    if (!created_) return;
    StopReading();
    {
      std::lock_guard lock(outbox_mutex_);
      for (const Segment& segment : outbox_)
        if (segment.kind == Segment::Kind::kBytes) unread += segment.bytes.size() - segment.offset;
    }
    // The application's output is stopped first (a write then takes nothing), so
    // that the count below is final. The layer's own open of the slave is never
    // acted on: the port is gone by the time its report is read.
    if (const int slave = ::open(slave_path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); slave >= 0) {
      ::tcflow(slave, TCOOFF);
      ::close(slave);
    }
    // What the pty still holds of the application's bytes is read only to be
    // counted, until it stays quiet: the kernel hands the master a write a moment
    // after the write returned.
    uint8_t packet[kPacketSize + 1];
    for (;;) {
      const ssize_t n = ::read(master_fd_, packet, sizeof packet);
      if (n > 0) {
        if (packet[0] == TIOCPKT_DATA && n > 1) unread += static_cast<size_t>(n - 1);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) break;
      pollfd p{master_fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(kHangUpQuiet.count())) <= 0 || !(p.revents & POLLIN)) break;
    }
    {
      // Writers test created_ under this lock before each write: none uses the
      // descriptor once it is replaced.
      std::lock_guard lock(write_mutex_);
      created_ = false;
      live_ = kNoSession;
      // The master's description goes (the application's side hangs up) while its
      // number stays valid for the loop, which still knows it, until the port goes.
      const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (null >= 0) {
        ::dup2(null, master_fd_);
        ::close(null);
      }
    }
    write_cv_.notify_all();
    paused_ = false;
    closing_ = kNoSession;
    DropOutbox();
  };
  try {
    RunInMainThread(hang_up);
  } catch (const std::exception&) {
    hang_up();  // the loop has stopped: nothing else uses the port
  }
  return unread;
}

// ---- sessions

void PtyPort::OnNodeEvents(const std::vector<uint32_t>& masks, bool lost) {
  if (created_) {
    may_read_on_ = true;
    own_open_taken_ = false;
    lost_since_reconciled_ = lost_since_reconciled_ || lost;
    if (ActOnReports(masks, lost)) Reconcile(std::exchange(lost_since_reconciled_, false));
    DeliverPending();
  }
  // Writers waiting for these reports go on; taking the lock orders this after
  // a writer's test of them.
  watch_->Done(node_);
  { std::lock_guard lock(write_mutex_); }
  write_cv_.notify_all();
}

bool PtyPort::ActOnReports(std::vector<uint32_t> masks, bool lost) {
  NoteOwnReportsRead();
  if (lost) {
    ForgetDroppedOwnReports(masks);
    closes_due_ = unreported_opens_ = 0;
    own_open_last_ = false;
  }
  for (size_t i = 0; i < masks.size(); ++i) {
    const uint32_t mask = masks[i];
    if (mask & IN_OPEN) {
      if (IsOwnOpen(masks, i)) {
        --own_opens_;
        --own_closes_;
        own_open_taken_ = own_open_last_ = true;
        ++i;
        continue;
      }
      if (unreported_opens_ > 0 && live_ != kNoSession) {
        --unreported_opens_;  // counted when the port was found held
        continue;
      }
      closes_due_ = 0;  // the closes of sessions ended earlier were all before this open
      if (holders_++ == 0 && live_ == kNoSession) BeginSession();
    } else if ((mask & IN_CLOSE_NOWRITE) && own_closes_ > 0) {
      --own_closes_;  // ours, whose open inotify merged with an application's
      own_opens_ = std::min(own_opens_, own_closes_);
    } else if (mask & (IN_CLOSE_WRITE | IN_CLOSE_NOWRITE)) {
      if (holders_ > 0) {
        if (--holders_ > 0) continue;
        const Held held = StillHeld(masks, i);
        if (held == Held::kNo) EndSession();
        if (held == Held::kUndecided) {
          ++holders_;
          watch_->PutBack(node_, {masks.begin() + static_cast<std::ptrdiff_t>(i), masks.end()});
          return false;
        }
      } else if (closes_due_ > 0) {
        --closes_due_;
      } else {
        // A close whose open was not counted: its open was merged into one of
        // ours (then it is an application's that came and went; one that still
        // held the port was found so), or two applications' opens were merged
        // into one.
        TellSessionThatCameAndWent(std::exchange(own_open_last_, false));
      }
    }
  }
  return true;
}

// Our own opens of the node (flushes) are in the reports read after them.
void PtyPort::NoteOwnReportsRead() {
  own_opens_ += std::exchange(own_opens_made_, 0);
  own_closes_ += std::exchange(own_closes_made_, 0);
}

// The kernel dropped reports: those of our opens made before the batch was read
// are in it or gone, and gone ones must not make an application's open and
// read-only close look like ours later.
void PtyPort::ForgetDroppedOwnReports(const std::vector<uint32_t>& masks) {
  int pairs = 0, closes = 0;
  for (size_t i = 0; i < masks.size(); ++i) {
    pairs += OpenThenReadOnlyClose(masks, i);
    closes += (masks[i] & IN_CLOSE_NOWRITE) != 0;
  }
  own_opens_ = std::min(own_opens_, pairs);
  own_closes_ = std::min(own_closes_, closes);
}

// Ours: one of our opens is still to be reported, and the open has our shape.
bool PtyPort::IsOwnOpen(const std::vector<uint32_t>& masks, size_t i) const {
  return own_opens_ > 0 && own_closes_ > 0 && OpenThenReadOnlyClose(masks, i);
}

// The count says that the last descriptor was closed, yet the port is held:
// either an application opened it meanwhile (an open is reported after this
// close, also among reports not read yet or, for a moment, not made yet: then
// the session ends here; one that looks like ours may hold an application's
// that inotify merged into it), or inotify merged the reports of two opens into
// one (then its holder holds it still, and the session goes on).
// The reports read on are acted on in the same turn once per batch: a port
// that is opened and closed without pause would otherwise keep the loop in one
// turn for as long as it goes on; the rest waits for the next turn.
PtyPort::Held PtyPort::StillHeld(std::vector<uint32_t>& masks, size_t i) {
  const auto open_follows = [&] {
    for (size_t j = i + 1; j < masks.size(); ++j)
      if (masks[j] & IN_OPEN) return true;
    return false;
  };
  if (!SlaveHeld() || open_follows()) return Held::kNo;
  std::vector<uint32_t> more;
  if (!ReadOn(more)) return Held::kUndecided;
  if (more.empty()) more = watch_->AwaitMore(node_, kOpenReportWait);
  NoteOwnReportsRead();
  masks.insert(masks.end(), more.begin(), more.end());
  if (open_follows()) return Held::kNo;
  // Should this be a reopen whose report is late, its report is not counted
  // again: a count one too high would join the sessions after it until nobody
  // holds the port. One too low only makes the next last close ask the kernel.
  holders_ = 1;
  unreported_opens_ = 1;
  return Held::kYes;
}

bool PtyPort::ReadOn(std::vector<uint32_t>& more) {
  if (!std::exchange(may_read_on_, false)) return false;
  more = watch_->TakeMore(node_);
  return true;
}

// What the reports could not tell (merged reports) is asked of the kernel: held
// or not; and after dropped reports, bytes of a session that came and went.
void PtyPort::Reconcile(bool lost) {
  for (;;) {
    const bool held = SlaveHeld();
    if (live_ != kNoSession && !held) return EndHeldSession();
    if (live_ == kNoSession && held) {
      // The open's report may be on its way: it is read first.
      std::vector<uint32_t> more;
      if (!ReadOn(more)) return watch_->PutBack(node_, {});
      if (!more.empty()) {
        if (!ActOnReports(std::move(more), false)) return;
        continue;
      }
      // A moment from being reported (the kernel counts an open before it
      // reports it): its report, should it come, is taken for this open. Or
      // merged with our own open's report just acted on: none comes.
      holders_ = 1;
      unreported_opens_ = std::exchange(own_open_taken_, false) ? 0 : 1;
      return BeginSession();
    }
    if (live_ == kNoSession && lost) TellSessionThatCameAndWent(false);
    return;
  }
}

// A session the reports could not tell. Unless it surely was one, it exists for
// the bridge only through bytes it left: an empty one may be no session at all
// (a holder's close whose open inotify merged with another's), and telling it
// would split the holder's session in two.
void PtyPort::TellSessionThatCameAndWent(bool surely) {
  Bytes left = ReadTail();
  if (left.empty() && !surely) return;
  BeginSession();
  AppendBytes(live_, std::move(left));
  EndSession();
}

// Nobody holds the port any more, and the reports of the closes are still to come.
void PtyPort::EndHeldSession() {
  closes_due_ = std::max(holders_, 1);
  holders_ = 0;
  EndSession();
}

bool PtyPort::ReportsPending() { return watch_ && watch_->Pending(node_); }

// Some descriptor of the slave is open: the master reports no hang-up.
bool PtyPort::SlaveHeld() const {
  pollfd p{master_fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
}

void PtyPort::BeginSession() {
  own_open_last_ = false;
  // What the pty still holds of the session before goes with this one.
  if (closing_ != kNoSession) FinishClose(false);
  const SessionId session = ++last_session_;
  {
    std::lock_guard lock(write_mutex_);
    live_ = session;
  }
  write_cv_.notify_all();
  ForgetUnanswered();
  // A fresh opener is told the port's current settings, as a real port's
  // driver reports them when the application first configures it.
  Segment open{.kind = Segment::Kind::kOpen, .session = session};
  {
    std::lock_guard lock(settings_mutex_);
    open.baud = baudrate_;
    open.stop = stop_bits_;
    open.parity = parity_;
    open.bits = databits_;
  }
  Push(std::move(open));
  CheckSettings();
  poll_interval_ = kSettingsPoll;
  PollSettings();
}

void PtyPort::EndSession() {
  const SessionId session = live_;
  if (session == kNoSession) return;
  unreported_opens_ = 0;
  bool written;
  {
    std::lock_guard lock(write_mutex_);
    live_ = kNoSession;
    written = std::exchange(written_, false);
  }
  write_cv_.notify_all();
  StopReading();
  ForgetUnanswered();
  // What the application wrote last goes to the bridge like any bytes: while
  // the outbox is at its cap it stays in the pty (the next application's writes
  // wait behind it) and the close is told later.
  closing_ = session;
  if (OutboxBytes() < kPtyOutboxCap) FinishClose(true);
  const Bytes unread = ResetSlave(written);
  if (!unread.empty())
    Dispatch([&](const VirtualPortEvents& e) {
      if (e.OnUnread) e.OnUnread(session, unread);
    });
}

void PtyPort::FinishClose(bool read_tail) {
  const SessionId session = std::exchange(closing_, kNoSession);
  if (read_tail) AppendBytes(session, ReadTail());
  // At the cap, a session with nothing left to send is not told at all: its
  // open and close would only fill the outbox.
  if (OutboxBytes() + kControlCost > kPtyOutboxCap && DropIfEmpty(session)) return;
  Push({.kind = Segment::Kind::kClose, .session = session});
}

// The data packets the master holds, read while no application holds the
// port: until then they can only be the session's that ended. A pty holds
// about 20 KB; none can come while nobody holds it.
Bytes PtyPort::ReadTail() {
  Bytes bytes;
  uint8_t packet[kPacketSize + 1];
  while (!SlaveHeld()) {
    const ssize_t n = ::read(master_fd_, packet, sizeof packet);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // EIO: nothing left
    if (packet[0] == TIOCPKT_DATA && n > 1) bytes.insert(bytes.end(), packet + 1, packet + n);
  }
  return bytes;
}

// The layer's own brief open at the end of every session, read-only (so that
// its close is never taken for an application's):
// - Exclusive use (TIOCEXCL) that the session's program set ends with it. A
//   kernel tty drops it at its last close; this one has none while the master
//   is open, so every later opener but root would meet EBUSY. A program that
//   holds the port already (the next one) keeps what it set.
// - With `flush`: bytes written for the application that has left would reach
//   the next opener; they are read off the slave (the master cannot take them
//   back) and returned. Reading to the end empties it: nothing is written for a
//   session that ended.
Bytes PtyPort::ResetSlave(bool flush) {
  Bytes unread;
  const bool next_holds = SlaveHeld();
  if (next_holds && !flush) return unread;
  // Our open is told from an application's by the read-only close right behind it.
  const auto reports = watch_->HoldReads();
  const int s = ::open(slave_path_.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) return unread;  // EBUSY: in exclusive use, and this process may not override it
  ++own_opens_made_;
  ++own_closes_made_;
  if (!next_holds) ::ioctl(s, TIOCNXCL);
  if (flush) {
    // An application that read by lines leaves a part line that no read
    // returns: the lines are switched off for the flush and back on after it,
    // under the lock of the layer's own settings changes.
    std::lock_guard lock(settings_mutex_);
    termios saved{};
    const bool lines = ::tcgetattr(s, &saved) == 0 && (saved.c_lflag & ICANON);
    if (lines) {
      termios bytes = saved;
      bytes.c_lflag &= ~ICANON;
      ::tcsetattr(s, TCSANOW, &bytes);
    }
    uint8_t buffer[kPacketSize];
    ssize_t n;
    while ((n = ::read(s, buffer, sizeof buffer)) > 0) unread.insert(unread.end(), buffer, buffer + n);
    if (lines) ::tcsetattr(s, TCSANOW, &saved);
  }
  ::close(s);
  return unread;
}

// ---- towards the bridge

size_t PtyPort::Segment::Cost() const { return kind == Kind::kBytes ? bytes.size() - offset : kControlCost; }

void PtyPort::Push(Segment segment) {
  std::lock_guard lock(outbox_mutex_);
  if (segment.kind == Segment::Kind::kBaud || segment.kind == Segment::Kind::kLine) {
    // A change that no byte follows yet replaces the last one of its kind: the
    // device would apply both at the same place in the stream.
    for (auto it = outbox_.rbegin(); it != outbox_.rend() && it->session == segment.session &&
                                     (it->kind == Segment::Kind::kBaud || it->kind == Segment::Kind::kLine);
         ++it)
      if (it->kind == segment.kind) {
        *it = std::move(segment);
        return;
      }
  }
  outbox_bytes_ += segment.Cost();
  outbox_.push_back(std::move(segment));
}

bool PtyPort::DropIfEmpty(SessionId session) {
  std::lock_guard lock(outbox_mutex_);
  auto first = outbox_.end();
  while (first != outbox_.begin() && std::prev(first)->session == session &&
         std::prev(first)->kind != Segment::Kind::kBytes)
    --first;
  if (first == outbox_.end() || first->kind != Segment::Kind::kOpen) return false;
  for (auto it = first; it != outbox_.end(); ++it) outbox_bytes_ -= it->Cost();
  outbox_.erase(first, outbox_.end());
  return true;
}

void PtyPort::AppendBytes(SessionId session, Bytes bytes) {
  if (bytes.empty()) return;
  std::lock_guard lock(outbox_mutex_);
  outbox_bytes_ += bytes.size();
  if (!outbox_.empty() && outbox_.back().kind == Segment::Kind::kBytes && outbox_.back().session == session) {
    auto& tail = outbox_.back().bytes;
    tail.insert(tail.end(), bytes.begin(), bytes.end());
    return;
  }
  outbox_.push_back({.kind = Segment::Kind::kBytes, .session = session, .bytes = std::move(bytes)});
}

size_t PtyPort::OutboxBytes() {
  std::lock_guard lock(outbox_mutex_);
  return outbox_bytes_;
}

void PtyPort::DropOutbox() {
  std::lock_guard lock(outbox_mutex_);
  outbox_.clear();
  outbox_bytes_ = 0;
}

size_t PtyPort::Read(std::span<uint8_t> buffer) {
  std::lock_guard lock(outbox_mutex_);
  if (outbox_.empty() || outbox_.front().kind != Segment::Kind::kBytes) return 0;
  Segment& head = outbox_.front();
  const size_t n = std::min(buffer.size(), head.bytes.size() - head.offset);
  std::memcpy(buffer.data(), head.bytes.data() + head.offset, n);
  head.offset += n;
  outbox_bytes_ -= n;
  return n;
}

void PtyPort::ResumeRead() {
  asio::post(context_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || !self->paused_) return;
    self->paused_ = false;
    self->DeliverPending();
  });
}

void PtyPort::ArmRead() {
  if (reading_ || !created_ || live_ == kNoSession) return;
  reading_ = true;
  master_.async_wait(asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const std::error_code& ec) {
                       if (ec) return;
                       self->reading_ = false;
                       self->OnReadable();
                     });
}

void PtyPort::OnReadable() {
  // A close reported meanwhile goes first: what waits may be the next
  // application's.
  if (ReportsPending()) watch_->ActNow();
  if (!created_ || live_ == kNoSession) return;
  Bytes got;
  bool hung_up = false;
  uint8_t packet[kPacketSize + 1];
  const size_t room = kPtyHoldBack - std::min(kPtyHoldBack, OutboxBytes());
  while (got.size() < room) {
    const ssize_t n = ::read(master_fd_, packet, sizeof packet);
    if (n > 0) {
      if (packet[0] == TIOCPKT_DATA && n > 1) got.insert(got.end(), packet + 1, packet + n);
      // A short packet took all there was: the bytes go out now, without a
      // read that would only say so; the re-armed wait reports anything newer.
      if (static_cast<size_t>(n) < sizeof packet) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    hung_up = !(n < 0 && errno == EAGAIN);  // EIO: nobody holds the slave any more
    break;
  }
  if (!got.empty()) {
    CheckSettings();  // a change ahead of these bytes goes first
    AppendBytes(live_, std::move(got));
  }
  if (hung_up) EndHeldSession();
  DeliverPending();
}

// Hands the queue to the bridge: marks and settings as they come, bytes one
// read at a time, yielding to the loop in between; then reads on. A bridge
// that takes nothing has no room: the bytes wait, the master is not read (so
// the application's writes block) until it calls ResumeRead. Opens and closes
// go on being watched meanwhile.
void PtyPort::DeliverPending() {
  if (!created_) return DropOutbox();
  while (!paused_) {
    // Room again: the close that waited for it is told after what the pty
    // still holds of its session.
    if (closing_ != kNoSession && OutboxBytes() < kPtyOutboxCap) FinishClose(true);
    bool is_mark = false;
    size_t waiting = 0;
    {
      std::lock_guard lock(outbox_mutex_);
      if (outbox_.empty()) break;
      Segment& head = outbox_.front();
      if (head.kind != Segment::Kind::kBytes) {
        is_mark = true;
      } else if ((waiting = head.bytes.size() - head.offset) == 0) {
        outbox_.pop_front();
        continue;
      }
    }
    if (is_mark) {
      // A mark or setting waits for room like bytes do.
      bool room = true;
      Dispatch([&room](const VirtualPortEvents& e) {
        if (e.HasRoom) room = e.HasRoom();
      });
      if (!room) {
        paused_ = true;
        return;
      }
      std::unique_lock lock(outbox_mutex_);
      Segment mark = std::move(outbox_.front());
      outbox_.pop_front();
      outbox_bytes_ -= mark.Cost();
      lock.unlock();
      Deliver(mark);
      continue;
    }
    bool offered = false;
    Dispatch([waiting, &offered](const VirtualPortEvents& e) {
      if (!e.OnRxChar) return;
      offered = true;
      e.OnRxChar(static_cast<int32_t>(waiting));
    });
    std::lock_guard lock(outbox_mutex_);
    Segment& head = outbox_.front();
    const size_t left = head.bytes.size() - head.offset;
    if (left > 0 && left < waiting) {
      asio::post(context_, [self = shared_from_this()] { self->DeliverPending(); });
      return;
    }
    if (left == 0) {
      outbox_.pop_front();
      continue;
    }
    if (offered) {
      paused_ = true;
      return;
    }
    outbox_bytes_ -= left;  // nobody reads this port: the bytes have no taker
    outbox_.pop_front();
  }
  if (!paused_) ArmRead();
}

void PtyPort::Deliver(const Segment& mark) {
  switch (mark.kind) {
    case Segment::Kind::kOpen:
      told_ = mark.session;
      Dispatch([&](const VirtualPortEvents& e) {
        if (e.OnOpenClose) e.OnOpenClose(true, mark.session);
      });
      Dispatch([&](const VirtualPortEvents& e) {
        if (e.OnBaudRate) e.OnBaudRate(mark.baud);
        if (e.OnLineControl) e.OnLineControl(mark.stop, mark.parity, mark.bits);
      });
      SetModemOutputs(mark.baud != 0);
      break;
    case Segment::Kind::kBaud:
      Dispatch([&](const VirtualPortEvents& e) {
        if (e.OnBaudRate) e.OnBaudRate(mark.baud);
      });
      if (told_ == mark.session) SetModemOutputs(mark.baud != 0);
      break;
    case Segment::Kind::kLine:
      Dispatch([&](const VirtualPortEvents& e) {
        if (e.OnLineControl) e.OnLineControl(mark.stop, mark.parity, mark.bits);
      });
      break;
    case Segment::Kind::kClose:
      SetModemOutputs(false);
      told_ = kNoSession;
      Dispatch([&](const VirtualPortEvents& e) {
        if (e.OnOpenClose) e.OnOpenClose(false, mark.session);
      });
      break;
    case Segment::Kind::kBytes:
      break;
  }
}

// DTR and RTS as a real port drives them: on while open at a rate other than 0.
void PtyPort::SetModemOutputs(bool on) {
  if (on == modem_outputs_) return;
  modem_outputs_ = on;
  Dispatch([on](const VirtualPortEvents& e) {
    if (e.OnDTR) e.OnDTR(on);
    if (e.OnRTS) e.OnRTS(on);
  });
}

std::unique_lock<std::mutex> PtyPort::LockDispatch() {
  // From inside a handler the dispatch lock is ours already.
  if (dispatching_.load() == std::this_thread::get_id()) return {};
  return std::unique_lock(dispatch_mutex_);
}

template <typename F>
void PtyPort::Dispatch(F&& call) {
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

uint64_t PtyPort::Subscribe(VirtualPortEvents events) {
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

void PtyPort::Unsubscribe(uint64_t token) {
  std::unique_lock dispatch = LockDispatch();
  std::lock_guard lock(events_mutex_);
  if (token != token_) return;
  events_.reset();
  ResumeRead();  // held-back bytes now have no taker: drop them, read on
}

// ---- towards the application

size_t PtyPort::Write(SessionId session, std::span<const uint8_t> data, std::chrono::milliseconds max_wait,
                      const std::function<bool()>& cancel) {
  const int fd = master_fd_;
  const auto deadline = std::chrono::steady_clock::now() + max_wait;
  size_t done = 0;
  std::unique_lock lock(write_mutex_);
  while (done < data.size() && session != kNoSession && live_ == session && created_) {
    // The application may have closed, and another opened, a moment ago: the
    // layer acts on that first, so that no byte lands in the next one's buffer.
    // Only this port's reports count, and only until the deadline.
    if (ReportsPending()) {
      if (!WaitForWriters(lock, deadline, cancel)) break;
      continue;
    }
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      written_ = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) break;
    // The application does not read: wait for room, bounded.
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline || (cancel && cancel())) break;
    const auto slice = std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now), kWriteSlice);
    lock.unlock();
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(slice.count()) + 1);
    lock.lock();
    // Nobody holds the slave: no room comes any more, and the session ends as
    // soon as the loop has read what the application wrote before it left.
    if (p.revents & POLLHUP) write_cv_.wait_for(lock, slice, [&] { return live_ != session; });
  }
  return done;
}

bool PtyPort::WaitForWriters(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                             const std::function<bool()>& cancel) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline || (cancel && cancel())) return false;
  write_cv_.wait_until(lock, std::min(deadline, now + kWriteSlice));
  return true;
}

// ---- settings

std::string PtyPort::PortOpenAppPath() const {
  if (!IsOpened()) return {};
  const int pid = FindHolder();
  if (pid <= 0) return "unknown";  // held, but the holder is not visible to us
  const std::string exe = pty::ReadLink(fmt::format("/proc/{}/exe", pid));
  return exe.empty() ? fmt::format("pid {}", pid) : exe;
}

int32_t PtyPort::PortOpenAppId() const { return IsOpened() ? FindHolder() : 0; }

int32_t PtyPort::Baudrate() const {
  std::lock_guard lock(settings_mutex_);
  return baudrate_;
}

// A rate the device reports (or the configuration sets). While an application
// holds the port (also one whose open the layer has not handled yet) it goes
// to the application's side only when that does not undo the application's own
// choice: not over a change the layer has not seen yet, and not over one the
// device has not answered yet (a report that differs from it answers an older
// command).
void PtyPort::SetBaudrate(int32_t value) {
  if (value <= 0) return;
  ApplyReport([&](termios2& t) {
    if (static_cast<int32_t>(t.c_ospeed) != baudrate_ && SlaveHeld()) return false;
    if (unanswered_baudrate_ != 0) {
      if (value == unanswered_baudrate_) unanswered_baudrate_ = 0;
      return false;
    }
    baudrate_ = value;
    if (value == static_cast<int32_t>(t.c_ospeed)) return false;
    pty::SetRate(t, static_cast<speed_t>(value));
    return true;
  });
}

// Data bits and parity do not reach a pty (the kernel forces 8 bits, no
// parity): they are kept for the device only.
int32_t PtyPort::Databits() const {
  std::lock_guard lock(settings_mutex_);
  return databits_;
}
void PtyPort::SetDatabits(int32_t value) {
  std::lock_guard lock(settings_mutex_);
  databits_ = value;
}
int32_t PtyPort::Parity() const {
  std::lock_guard lock(settings_mutex_);
  return parity_;
}
void PtyPort::SetParity(int32_t value) {
  std::lock_guard lock(settings_mutex_);
  parity_ = value;
}
int32_t PtyPort::StopBits() const {
  std::lock_guard lock(settings_mutex_);
  return stop_bits_;
}

// Stop bits the device reports, under the same rule as its rate.
void PtyPort::SetStopBits(int32_t value) {
  ApplyReport([&](termios2& t) {
    if (StopBitsOf(t) != StopBitsOf(stop_bits_) && SlaveHeld()) return false;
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

// Runs `change` on the settings read just now and writes them back when it
// says so; `change` updates the remembered values with them, so that the
// layer's own change is not taken for the application's.
template <typename F>
void PtyPort::ApplyReport(F&& change) {
  std::lock_guard lock(settings_mutex_);
  termios2 t{};
  if (::ioctl(master_fd_, TCGETS2, &t) != 0) return;
  if (change(t)) ::ioctl(master_fd_, TCSETS2, &t);
}

// A new session: the device's reports apply again until the application
// chooses for itself.
void PtyPort::ForgetUnanswered() {
  std::lock_guard lock(settings_mutex_);
  unanswered_baudrate_ = 0;
  unanswered_stop_bits_ = -1;
}

// Reads the application's settings and queues what changed for the bridge;
// true when something did.
bool PtyPort::CheckSettings() {
  const SessionId session = live_;
  if (session == kNoSession) return false;
  Segment baud{.kind = Segment::Kind::kBaud, .session = session};
  Segment line{.kind = Segment::Kind::kLine, .session = session};
  bool baud_changed = false, line_changed = false;
  {
    std::lock_guard lock(settings_mutex_);
    termios2 t{};
    if (::ioctl(master_fd_, TCGETS2, &t) != 0) return false;
    baud.baud = static_cast<int32_t>(t.c_ospeed);
    baud_changed = baud.baud != baudrate_;
    if (baud_changed) baudrate_ = unanswered_baudrate_ = baud.baud;
    const int32_t termios_stop = StopBitsOf(t);
    if (termios_stop != StopBitsOf(stop_bits_)) {
      stop_bits_ = unanswered_stop_bits_ = termios_stop;
      line_changed = true;
    }
    line.stop = stop_bits_;
    line.parity = parity_;
    line.bits = databits_;
  }
  if (baud_changed) Push(std::move(baud));
  if (line_changed) Push(std::move(line));
  return baud_changed || line_changed;
}

// Changes that no bytes follow are found on a timer while the port is held.
void PtyPort::PollSettings() {
  poll_timer_.expires_after(poll_interval_);
  poll_timer_.async_wait([weak = weak_from_this()](const std::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || self->live_ == kNoSession || !self->created_) return;
    const bool changed = self->CheckSettings();
    self->poll_interval_ = changed ? kSettingsPoll : std::min(self->poll_interval_ * 2, kQuietSettingsPoll);
    if (changed) self->DeliverPending();
    self->PollSettings();
  });
}

int PtyPort::FindHolder() const {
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
      if (pty::ReadLink(fd_dir + "/" + fd->d_name) == slave_path_) {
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

void PtyPort::StopReading() {
  std::error_code ignored;
  master_.cancel(ignored);
  reading_ = false;
  poll_timer_.cancel();
}

void PtyPort::StopWatching() {
  StopReading();
  paused_ = false;
  closing_ = kNoSession;
  DropOutbox();
}

}  // namespace pv
