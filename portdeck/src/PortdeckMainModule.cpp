/*
 * Keeps one authenticated session to the service, with a proxy and two callback channels beside
 * it, and runs server calls on it one at a time under the gate's lock. ConnectHost sets the
 * parameters and opens the connection; server methods go through WithManagerClient, which opens it
 * from the stored parameters when there is none. Records pushed over the channels pass through
 * Route to the delivery of their kind. Device searches use sessions of their own, listed in
 * searches_ so that DisconnectHost can end them without the gate's lock. A local restart finds the
 * service first, then disconnects, stops and starts it.
 */
#include "PortdeckMainModule.h"

#include <openssl/crypto.h>
#include <strings.h>

#include <charconv>
#include <cstdlib>
#include <stdexcept>

#include "ConnectDeadline.h"
#include "pv/Base.h"
#include "pv/Protocol.h"
#include "pv/TextFunc.h"

namespace pv::portdeck {
namespace {

constexpr const char* kAppName = "BridgeManager";
// Text, not a number, because it fills ConnectionParams::port, which ParsePort converts at each
// use.
constexpr const char* kDefaultPort = "40808";
constexpr const char* kDefaultServiceName = "BridgeService";
constexpr int kConnectTimeoutMs = 5000;

}  // namespace

void Wipe(std::string& secret) {
  // The overwrite must come before clear(), which sets the size to 0 and leaves the old bytes in
  // the buffer. OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that
  // is not read again.
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

namespace {

// Clears a copy of the secret when it goes out of scope.
struct SecretCopy {
  std::string text;
  ~SecretCopy() { Wipe(text); }
};

// Accepts decimal digits alone, with a value from 1 to 65535. "40808" passes; "70000" parses but
// is above the range; "80x" stops before the end of the text; "", " 80" and "-1" give no number at
// all. Each refusal throws with the text in the message.
uint16_t ParsePort(const std::string& text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end || value == 0 || value > 65535)
    throw std::runtime_error("invalid port \"" + text + "\"");
  return static_cast<uint16_t>(value);
}

// Lists candidates without checking that they exist. An unset or empty variable, or an empty
// library path, adds nothing, so the list can be empty; SecretFor then throws for want of a
// secret.
std::vector<std::filesystem::path> DefaultSecretFiles() {
  std::vector<std::filesystem::path> files;
  // The service's data folder as the environment names it, then the library's own
  // folder (an installation that keeps the service and the library together).
  if (const char* folder = std::getenv(kDataDirEnvironment); folder && *folder)
    files.emplace_back(std::filesystem::path(folder) / protocol::kSecretFileName);
  if (const std::string folder = GetDLLPath(); !folder.empty())
    files.emplace_back(std::filesystem::path(folder) / protocol::kSecretFileName);
  return files;
}

}  // namespace

// The member order matters here: options_ is declared first, so browser_ reads the moved-in
// options, and the channels are declared after monitoring_ and trap_, so the targets of Route
// exist before the channels and outlive them.
TPortdeckMainModule::TPortdeckMainModule(ModuleOptions options)
    : options_(std::move(options)),
      browser_(options_.browser),
      trap_channel_("Trap", [this](const std::string& record) { Route(record); }),
      monitoring_channel_("Monitoring", [this](const std::string& record) { Route(record); }) {
  RegisterMessages();
  if (options_.open_listener) {
    try {
      browser_.InitServiceBrowser();
    } catch (const std::exception& e) {
      // The library loads without its listener; every search tries to open it again.
      init_error_ = e.what();
    }
  }
}

TPortdeckMainModule::~TPortdeckMainModule() {
  // An exception that left a destructor would end the process, so failures of the shutdown are
  // dropped.
  try {
    browser_.Shutdown();
    DisconnectHost("");
  } catch (...) {
  }
  auto lock = gate_.Lock();
  // DisconnectHost keeps the password so that a later server method can connect again; this is
  // where it finally goes.
  Wipe(params_.password);
}

// ---------------------------------------------------------------- host search

bool TPortdeckMainModule::SearchHost(const std::string& arg_json, PortdeckTextFn callback, void* context) {
  return browser_.Search(arg_json, callback, context);
}

std::string TPortdeckMainModule::SearchHost(const std::string& arg_json) { return browser_.SearchExt(arg_json); }

// ---------------------------------------------------------------- connection

bool TPortdeckMainModule::ConnectHost(const std::string& arg_json) {
  // Declared outside the try block so that the clean-up after the catch blocks still runs under
  // the lock. When the gate throws before the lock is taken, the lock is not owned and the
  // connection, which another thread may be using, is left alone.
  std::unique_lock<ConnectionGate> lock;
  try {
    // The ticket is drawn before waiting for the lock, so that a DisconnectHost arriving during
    // the wait can be recognised once the lock is held.
    const ConnectionGate::Ticket ticket = gate_.EnterConnect();
    lock = gate_.LockShutting();
    gate_.ThrowIfDisconnectedSince(ticket);
    // Comes before the argument is looked at: a refused argument also ends the earlier connection.
    // An empty argument skips the parsing and connects again with the stored parameters.
    CloseConnection();
    if (!arg_json.empty()) {
      std::optional<Json> arg = TJSONFunc::ParseJSONObject(arg_json);
      if (!arg) throw std::runtime_error("ConnectHost: the argument is not a JSON object");
      // The three keys must be present but may be empty; an empty value gets its default below.
      // With all three empty the target is this machine, port 40808, "BridgeService".
      for (const char* key : {"HostName", "Port", "ServiceName"})
        if (!arg->contains(key)) throw std::runtime_error(std::string("ConnectHost: \"") + key + "\" is missing");
      ConnectionParams params;
      params.host_name = TJSONFunc::GetString(*arg, "HostName");
      params.port = TJSONFunc::GetString(*arg, "Port");
      params.service_name = TJSONFunc::GetString(*arg, "ServiceName");
      if (params.host_name.empty()) params.host_name = GetLocalHost();
      if (params.port.empty()) params.port = kDefaultPort;
      if (params.service_name.empty()) params.service_name = kDefaultServiceName;
      // Called for its check alone. A bad port throws here, before params_ is replaced, so the
      // stored parameters stay as they were.
      ParsePort(params.port);
      params.app_name = kAppName;
      // Every host, local or remote, gets the bounded connect.
      params.connect_timeout_ms = kConnectTimeoutMs;
      params.password = TJSONFunc::GetString(*arg, "Password");
      // The parsed object holds its own copy of the password, overwritten in place through a
      // reference. The type is tested first because get_ref needs a value that really is a string.
      if (auto it = arg->find("Password"); it != arg->end() && it->is_string()) Wipe(it->get_ref<std::string&>());
      // Wiped before the assignment, which could otherwise release or reuse the old buffer with
      // the previous password still in it.
      Wipe(params_.password);
      params_ = std::move(params);
    }
    OpenConnection();
    SetLastFailure("");
    return true;
  } catch (const std::exception& e) {
    SetLastFailure(e.what());
  } catch (...) {
    SetLastFailure("ConnectHost failed");
  }
  // A failed connect leaves nothing open that the service could count.
  if (lock.owns_lock()) CloseConnection();
  return false;
}

bool TPortdeckMainModule::DisconnectHost(const std::string&) {
  // Brackets the whole shutdown up to EndDisconnect, including the stop of the record deliveries
  // after the lock is released.
  gate_.BeginDisconnect();
  bool closed = true;
  try {
    // Needs searches_mutex_ but not the gate's lock, so running searches are ended before this
    // thread waits for the connection.
    EndSearches();
    auto lock = gate_.LockShutting();
    CloseConnection();
  } catch (const std::exception& e) {
    SetLastFailure(e.what());
    closed = false;
  }
  // Outside the connection lock: a running callback may be waiting for it.
  monitoring_.Stop();
  // Both deliveries are stopped even when closing the connection threw, since the catch block
  // above does not return.
  trap_.Stop();
  gate_.EndDisconnect();
  return closed;
}

void TPortdeckMainModule::SetLastFailure(std::string text) {
  std::lock_guard lock(failure_mutex_);
  last_failure_ = std::move(text);
}

std::string TPortdeckMainModule::LastFailure() {
  std::lock_guard lock(failure_mutex_);
  return last_failure_;
}

bool TPortdeckMainModule::Connected() {
  auto lock = gate_.Lock();
  return client_ != nullptr;
}

TPortdeckMainModule::ConnectionParams TPortdeckMainModule::Params() {
  auto lock = gate_.Lock();
  ConnectionParams copy = params_;
  Wipe(copy.password);
  // One character whatever the length, so the copy tells that a password is held and nothing more.
  if (!params_.password.empty()) copy.password.push_back('*');  // held, never shown
  return copy;
}

int TPortdeckMainModule::PreparedCommands() {
  auto lock = gate_.Lock();
  return client_ ? client_->PreparedCount() : 0;
}

// May be called with nothing open or with a half-opened connection, as each step accepts an empty
// state. The gate forgets the session first so that it cannot shut one that is being destroyed,
// and the proxy goes before the session because it was built on a reference to it.
void TPortdeckMainModule::CloseConnection() {
  gate_.SetSession(nullptr);
  client_.reset();
  // The channels go first: once their readers have ended no record enters any more.
  trap_channel_.Close();
  monitoring_channel_.Close();
  if (session_) session_->Close();
  session_.reset();
}

// Both callers run CloseConnection when this throws, which covers a failure after session_ and
// client_ have been set, such as one in registering a channel.
void TPortdeckMainModule::OpenConnection() {
  const uint16_t port = ParsePort(params_.port);
  // One time budget for the connect, the authentication and both channel registrations. With 5000
  // ms, a connect that takes 1200 ms leaves about 3800 ms for the rest.
  ConnectDeadline deadline(std::chrono::milliseconds(params_.connect_timeout_ms));
  // Lends the deadline to the gate while the connection opens, so that another thread can cut the
  // opening short. Declared after the deadline, it is destroyed first, and so the gate lets go of
  // the pointer on every way out before the deadline is gone.
  struct Opening {
    ConnectionGate& gate;
    Opening(ConnectionGate& g, ConnectDeadline& d) : gate(g) { gate.SetOpening(&d); }
    ~Opening() { gate.SetOpening(nullptr); }
  } opening(gate_, deadline);
  SecretCopy secret{SecretFor(params_)};
  trap_channel_.Configure(params_.host_name, port);
  monitoring_channel_.Configure(params_.host_name, port);

  // Held locally until it is authenticated, so session_ never refers to a session that failed to
  // log in.
  auto session = std::make_unique<protocol::RpcClient>();
  try {
    // Watched from before the connect: the time-out, or a shut, also ends that.
    deadline.Watch(session.get());
    session->Connect(params_.host_name, port, deadline.RemainingMs());
    deadline.Check();
    session->Authenticate(secret.text);
    if (params_.app_name) session->SetProperties(Json{{"AppName", *params_.app_name}});
    deadline.Unwatch();
  } catch (...) {
    // The local session is destroyed during the rethrow, before the deadline is, so the deadline
    // must drop its pointer first.
    deadline.Watch(nullptr);
    throw;
  }
  session_ = std::move(session);
  client_ = std::make_unique<TDSBridgeManagerClient>(*session_, options_.call_timeout_ms);
  // Started before the channels register, so that delivery is already running when the first
  // record arrives.
  monitoring_.Start();
  trap_.Start();
  // A refused registration (the id is held already) leaves the connection without
  // records, as a connect does; a transport failure fails the connect.
  if (trap_channel_.Register(secret.text, deadline)) monitoring_channel_.Register(secret.text, deadline);
  // From here on the gate holds the session itself; during the opening it held the deadline
  // instead.
  gate_.SetSession(session_.get());
}

// A given password wins, even for this machine. Without one, a local host falls back to the secret
// files and a remote host throws. The result is a plain copy, which callers put in a SecretCopy.
std::string TPortdeckMainModule::SecretFor(const ConnectionParams& params) {
  if (!params.password.empty()) return params.password;
  if (IsLocalHost(params.host_name)) {
    // Looked up at each connect: the environment may name the data folder later.
    const auto files = options_.local_secret_files.empty() ? DefaultSecretFiles() : options_.local_secret_files;
    // The first file that yields a secret ends the search, so the order of the list is the order
    // of preference.
    for (const auto& file : files) {
      std::optional<std::string> secret = protocol::ReadSecret(file);
      if (secret) return std::move(*secret);
    }
  }
  throw std::runtime_error(
      "no secret for the service: give \"Password\", or, on the service's machine, run as a user who may read its "
      "secret file");
}

// Runs one call on the proxy with the gate's lock held throughout, so server methods queue behind
// each other and the connection cannot be replaced under a running call. Unlike ConnectHost, it
// reports failures by throwing.
template <typename F>
auto TPortdeckMainModule::WithManagerClient(F&& call) {
  const ConnectionGate::Ticket ticket = gate_.Enter();
  auto lock = gate_.Lock();
  if (!client_) {
    // A call that was waiting while DisconnectHost ran must not open the connection again.
    gate_.ThrowIfDisconnectedSince(ticket);
    try {
      CloseConnection();
      OpenConnection();
    } catch (const std::exception& e) {
      // Removes what a failed opening left behind, so that client_ is empty and the next call
      // tries again.
      CloseConnection();
      gate_.ThrowIfShutSince(ticket);
      throw std::runtime_error(std::string("cannot connect to the service: ") + e.what());
    }
  }
  try {
    return call(*client_);
  } catch (const protocol::RpcFailure&) {
    throw;  // the service's own answer
  } catch (const std::exception&) {
    // When another thread shut the connection, the transport error is just a consequence; the
    // gate's exception then takes its place. Otherwise the original error goes on to the caller.
    gate_.ThrowIfShutSince(ticket);
    throw;
  }
}

// This and the methods down to GetAllPortList each pass one proxy call to WithManagerClient, with
// the argument handed on as given. Connecting, locking and error handling all happen there.
bool TPortdeckMainModule::CreateBridge(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.CreateBridge(json); });
}
bool TPortdeckMainModule::DeleteBridge(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.DeleteBridge(json); });
}
std::string TPortdeckMainModule::GetDeviceList(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetDeviceList(json); });
}
std::string TPortdeckMainModule::GetRealPortList(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetRealPortList(json); });
}
std::string TPortdeckMainModule::GetVirtualPortList(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetVirtualPortList(json); });
}
bool TPortdeckMainModule::CreateDevice(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.CreateDevice(json); });
}
bool TPortdeckMainModule::DeleteDevice(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.DeleteDevice(json); });
}
bool TPortdeckMainModule::RestoreFactorySettings(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.RestoreFactorySettings(json); });
}
bool TPortdeckMainModule::StartBridgeMonitoring(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.StartBridgeMonitoring(json); });
}
bool TPortdeckMainModule::StopBridgeMonitoring(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.StopBridgeMonitoring(json); });
}
std::string TPortdeckMainModule::GetBridgeServiceProperties(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetBridgeServiceProperties(json); });
}
bool TPortdeckMainModule::SetBridgeServiceProperties(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.SetBridgeServiceProperties(json); });
}
std::string TPortdeckMainModule::GetHostIPs(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetHostIPs(json); });
}
std::string TPortdeckMainModule::GetLogs(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetLogs(json); });
}
bool TPortdeckMainModule::DeleteLogs(const std::string& json) {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.DeleteLogs(json); });
}
std::string TPortdeckMainModule::GetAllPortList() {
  return WithManagerClient([&](TDSBridgeManagerClient& c) { return c.GetAllPortList(); });
}

// ---------------------------------------------------------------- pushed records

void TPortdeckMainModule::Route(const std::string& record) {
  // Both channels deliver here, and the record's own id decides, not the channel it came by:
  // "TRAP" goes to trap_ in either case. A record that is not an object, or has another id, is
  // dropped. What is delivered is the parsed object written out again, so its spacing may differ
  // from the received text.
  const std::optional<Json> object = TJSONFunc::ParseJSONObject(record);
  if (!object) return;
  const std::string id = TJSONFunc::GetString(*object, "CallbackId");
  if (EqualsNoCase(id, "Monitoring"))
    monitoring_.Add(object->dump());
  else if (EqualsNoCase(id, "Trap"))
    trap_.Add(object->dump());
}

// ---------------------------------------------------------------- device search and restart

// Lists a search's session while it runs; DisconnectHost shuts it down.
class TPortdeckMainModule::SearchRegistration {
 public:
  // Keeps a list iterator because those stay valid while other searches are added and removed. The
  // session must outlive this object, since the entry holds a bare pointer to it.
  SearchRegistration(TPortdeckMainModule& module, protocol::RpcClient& session) : module_(module) {
    std::lock_guard lock(module_.searches_mutex_);
    entry_ = module_.searches_.insert(module_.searches_.end(), RunningSearch{&session});
  }
  ~SearchRegistration() {
    std::lock_guard lock(module_.searches_mutex_);
    module_.searches_.erase(entry_);
  }
  // Once the session is connected: a DisconnectHost before that found nothing to shut down.
  void ThrowIfEnded() {
    std::lock_guard lock(module_.searches_mutex_);
    if (entry_->ended) throw std::runtime_error("SearchBridgeDevices: ended by DisconnectHost");
  }

 private:
  TPortdeckMainModule& module_;
  std::list<RunningSearch>::iterator entry_;
};

void TPortdeckMainModule::EndSearches() {
  std::lock_guard lock(searches_mutex_);
  for (RunningSearch& search : searches_) {
    // Flag and close happen under the same mutex that ThrowIfEnded takes, so a search whose call
    // fails because of this close finds the flag set.
    search.ended = true;
    search.session->Close();
  }
}

// Works on a session of its own, so a long search does not hold the gate's lock and server methods
// go on meanwhile. It takes the parameters of the current connection but, unlike those methods,
// does not connect when there is none.
void TPortdeckMainModule::SearchBridgeDevices(const std::string& json, PortdeckTextFn callback, void* context) {
  protocol::RpcClient session;
  // Declared after the session and so destroyed before it: the entry leaves searches_ while its
  // pointer is still valid.
  SearchRegistration registration(*this, session);
  ConnectionParams params;
  {
    gate_.Enter();
    auto lock = gate_.Lock();
    if (!client_) throw std::runtime_error("SearchBridgeDevices: not connected to a service");
    // Copied under the lock, which ends with this block; the connect and the search run without
    // it.
    params = params_;
  }
  SecretCopy secret{SecretFor(params)};
  Wipe(params.password);
  try {
    {
      // The block limits this deadline to connecting and logging in. The search that follows has
      // its own, longer time-out, 36100 ms by default.
      ConnectDeadline deadline(std::chrono::milliseconds(params.connect_timeout_ms));
      try {
        deadline.Watch(&session);
        session.Connect(params.host_name, ParsePort(params.port), deadline.RemainingMs());
        registration.ThrowIfEnded();
        deadline.Check();
        session.Authenticate(secret.text);
        // An empty "AppName": the search session is no client application.
        session.SetProperties(Json{{"AppName", ""}});
        deadline.Unwatch();
      } catch (...) {
        deadline.Watch(nullptr);
        throw;
      }
    }
    // The search needs no secret, so it is wiped now and not held until the search ends.
    Wipe(secret.text);
    TDSBridgeManagerClient proxy(session, options_.call_timeout_ms, options_.device_search_timeout_ms);
    // A null callback is allowed: the search still runs and its results are discarded. The text
    // pointer is meant for the duration of the callback, so a callback that needs it longer must
    // copy it.
    proxy.SearchDevices(json, [&](const std::string& text) {
      if (callback) callback(context, text.c_str());
    });
  } catch (const protocol::RpcFailure&) {
    throw;  // the service's own failure of the search
  } catch (const std::exception&) {
    // Turns the transport error that EndSearches causes by closing the session into a message that
    // names DisconnectHost; other errors pass unchanged.
    registration.ThrowIfEnded();
    throw;
  }
  session.Close();
}

// Called with restart_mutex_ held, which guards the creation on first use. The wait times are
// copied from the options at that moment.
TServiceManager& TPortdeckMainModule::GetServiceManager() {
  if (!service_manager_) {
    service_manager_ = std::make_unique<TServiceManager>(options_.service_control);
    service_manager_->DefaultWaitPeriod = options_.service_wait_period;
    service_manager_->StateWaitLimit = options_.service_wait_limit;
  }
  service_manager_->SetActive(true);
  return *service_manager_;
}

bool TPortdeckMainModule::RestartService(const std::string& json) {
  // The masked copy is enough here, as just the host and service names are read.
  ConnectionParams params = Params();
  const std::string name = params.service_name.empty() ? kDefaultServiceName : params.service_name;
  // A service on this machine is restarted through the service manager, with no connection needed;
  // a remote one is asked to restart itself.
  if (IsLocalHost(params.host_name)) return LocalRestart(name);
  WithManagerClient([&](TDSBridgeManagerClient& c) {
    c.RestartService(json);
    return true;
  });
  // For a remote service, true means that the request raised no exception; the local path goes by
  // the state the service ends in.
  return true;
}

bool TPortdeckMainModule::LocalRestart(const std::string& service_name) {
  // Held to the end because the pointer found below refers to an entry of the manager's list,
  // which another restart would rebuild.
  std::lock_guard lock(restart_mutex_);
  TServiceManager& manager = GetServiceManager();
  manager.RebuildServicesList();
  TServiceInfo* service = nullptr;
  for (int i = 0; i < manager.ServiceCount() && !service; ++i)
    if (strcasecmp(manager.GetService(i).ServiceName().c_str(), service_name.c_str()) == 0)
      service = &manager.GetService(i);
  if (!service) throw std::runtime_error(ServiceNotFoundText(service_name));
  // Done after the lookup, so an unknown name throws with the connection intact, and before the
  // stop, so the service does not go away under an open session.
  DisconnectHost("");
  // A running service is stopped and then started; one already stopped skips straight to the
  // start.
  if (service->State() != TServiceState::ssStopped) service->ServiceStop(true);
  if (service->State() != TServiceState::ssRunning) service->ServiceStart(true);
  return service->State() == TServiceState::ssRunning;
}

}  // namespace pv::portdeck
