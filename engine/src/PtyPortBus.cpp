// The registry of pty ports: names, links and the one watch that reports every
// open and close of their slave nodes.
#include "pv/PtyPortBus.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

#include "PtyLinkRecord.h"
#include "PtyNodeWatch.h"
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
      : context_(context),
        settings_(std::move(settings)),
        record_(settings_.port_folder),
        watch_(std::make_shared<PtyNodeWatch>(context)) {
    // A link that a killed run left behind leads to whatever pty has its number
    // now: it goes before any port is made.
    const pty::FolderLock held(record_.Folder());
    record_.RemoveLeftovers();
  }

  ~PtyPortBus() override {
    ResetBus();
    // The watch's descriptor belongs to the loop: it is closed there while the loop runs.
    const auto close = [this] { watch_->Close(); };
    try {
      RunInMainThread(close);
    } catch (const std::exception&) {
      close();  // the loop has stopped
    }
  }

  void Start() {
    watch_->Start([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->OnReports();
    });
  }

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
    port->Watch(watch_);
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

  // Every port acts on its own reports; one whose reports were lost with
  // others' is asked of the kernel (Reconcile).
  void OnReports() {
    PtyNodeWatch::Reports reports = watch_->Take();
    std::vector<std::pair<std::shared_ptr<PtyPort>, std::vector<uint32_t>>> work;
    {
      std::lock_guard lock(mutex_);
      for (auto& [wd, masks] : reports.masks) {
        const auto it = by_watch_.find(wd);
        if (auto port = it == by_watch_.end() ? nullptr : it->second.lock())
          work.emplace_back(std::move(port), std::move(masks));
        else
          watch_->Done(wd);
      }
    }
    for (auto& [port, masks] : work) port->OnNodeEvents(masks, reports.lost);
  }

  asio::io_context& context_;
  const PtyPortSettings settings_;
  const pty::LinkRecordFile record_;
  const std::shared_ptr<PtyNodeWatch> watch_;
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
