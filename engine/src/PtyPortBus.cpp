// The registry of pty ports: names, links and the one inotify descriptor that
// reports every open and close of their slave nodes.
#include "pv/PtyPortBus.h"

#include <fmt/format.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <asio/posix/stream_descriptor.hpp>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "PtyLinkRecord.h"
#include "PtyPort.h"
#include "pv/MainLoop.h"
#include "pv/TextFunc.h"

namespace pv {

using pty::LinkEntry;
using pty::LinkRecord;

bool IsValidPortName(const std::string& name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return true;
}

namespace {

class PtyPortBus final : public IVirtualPortBus, public std::enable_shared_from_this<PtyPortBus> {
 public:
  PtyPortBus(asio::io_context& context, PtyPortSettings settings)
      : context_(context), settings_(std::move(settings)), record_(settings_.port_folder), inotify_(context) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw pty::SystemError("inotify_init1");
    inotify_.assign(fd);
    // A link that a killed run left behind leads to whatever pty has its number
    // now: it goes before any port is made.
    const pty::FolderLock held(record_.Folder());
    record_.RemoveLeftovers();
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
    const pty::FolderLock held(record_.Folder());
    LinkRecord record = record_.Read();
    const bool stale = pty::CheckLinkPlace(link, name, record);
    auto port = std::make_shared<PtyPort>(context_, name, link);
    port->Open(settings_);
    port->Watch(inotify_.native_handle(), acting_);
    by_watch_[port->WatchDescriptor()] = port;
    const LinkEntry entry{name, port->SlavePath()};
    try {
      // Listed before the link exists, next to the link it replaces: whenever
      // the process ends, the link on disk is one the record names as ours.
      record[entry] = pty::OwnProcessTag();
      record_.Write(record);
      pty::PlaceLink(port->SlavePath(), link, record_.TempName(), stale);
    } catch (...) {
      by_watch_.erase(port->WatchDescriptor());
      record_.Drop({entry});
      throw;
    }
    DropOtherTargets(record, entry);
    record_.WriteQuietly(record);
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
    const pty::FolderLock held(record_.Folder());
    record_.Drop({{linked_as, port->SlavePath()}});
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
    Ports ports;
    {
      std::lock_guard lock(mutex_);
      ports.swap(ports_);
      by_watch_.clear();
    }
    std::set<LinkEntry> gone;
    for (auto& [name, port] : ports) {
      port->Detach();
      gone.insert({name, port->SlavePath()});
    }
    if (gone.empty()) return;
    std::lock_guard lock(mutex_);
    const pty::FolderLock held(record_.Folder());
    record_.Drop(gone);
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

  // Entries of the same name with another target: that link was replaced.
  static void DropOtherTargets(LinkRecord& record, const LinkEntry& entry) {
    std::erase_if(record, [&](const auto& item) { return item.first.first == entry.first && item.first != entry; });
  }

  // The port's link takes the new spelling: the new link is made before the old
  // one goes, so that the port is reachable throughout. Under mutex_.
  void Rename(Ports::iterator it, const std::string& name) {
    const std::shared_ptr<PtyPort> port = it->second;
    const std::string link = settings_.port_folder + "/" + name;
    const pty::FolderLock held(record_.Folder());
    LinkRecord record = record_.Read();
    const bool stale = pty::CheckLinkPlace(link, name, record);
    const LinkEntry entry{name, port->SlavePath()};
    record[entry] = pty::OwnProcessTag();
    record_.Write(record);
    try {
      pty::PlaceLink(port->SlavePath(), link, record_.TempName(), stale);
    } catch (...) {
      record_.Drop({entry});
      throw;
    }
    if (port->LinkIsOurs()) ::unlink(port->LinkPath().c_str());
    record.erase({it->first, port->SlavePath()});
    DropOtherTargets(record, entry);
    record_.WriteQuietly(record);
    port->SetLinkPath(link);
    ports_.erase(it);
    ports_[name] = port;
  }

  void ArmInotify() {
    inotify_.async_wait(asio::posix::stream_descriptor::wait_read,
                        [weak = weak_from_this()](const std::error_code& ec) {
                          if (ec) return;
                          if (auto self = weak.lock()) self->OnInotify();
                        });
  }

  // Everything queued is read before any port acts on it, so that the events
  // of a port's own opens (made while it acts) are all in later batches.
  void OnInotify() {
    alignas(inotify_event) char buffer[8192];
    std::map<int, std::vector<uint32_t>> batches;
    bool lost = false;
    acting_ = true;
    for (;;) {
      const ssize_t n = ::read(inotify_.native_handle(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW)
          lost = true;
        else
          batches[event->wd].push_back(event->mask);
      }
    }
    std::vector<std::pair<std::shared_ptr<PtyPort>, std::vector<uint32_t>>> work;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [wd, weak] : by_watch_) {
        auto port = weak.lock();
        auto batch = batches.find(wd);
        if (!port || (!lost && batch == batches.end())) continue;
        work.emplace_back(std::move(port), batch == batches.end() ? std::vector<uint32_t>{} : std::move(batch->second));
      }
    }
    for (auto& [port, masks] : work) port->OnNodeEvents(masks, lost);
    acting_ = false;
    ArmInotify();
  }

  asio::io_context& context_;
  const PtyPortSettings settings_;
  const pty::LinkRecordFile record_;
  asio::posix::stream_descriptor inotify_;
  std::atomic<bool> acting_{false};  // reports read and not yet acted on
  mutable std::mutex mutex_;
  Ports ports_;
  std::map<int, std::weak_ptr<PtyPort>> by_watch_;
};

}  // namespace

std::shared_ptr<IVirtualPortBus> MakePtyPortBus(const PtyPortSettings& settings) {
  MainLoop* loop = MainLoop::Current();
  if (!loop) throw std::runtime_error("The virtual serial ports need the main loop.");
  auto bus = std::make_shared<PtyPortBus>(loop->Context(), settings);
  bus->Start();
  return bus;
}

}  // namespace pv
