// A small management server for the client's tests, built on the protocol codec:
// it authenticates sessions with a secret, records their properties, calls and
// channel registrations, answers server methods through a handler of the test,
// invokes client callbacks and pushes records.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pv/Protocol.h"

namespace pv::portdeck::testing {

class FakeManagementServer {
 public:
  struct Call {
    int session;
    std::string method;
    Json params;
  };
  // Lets a method handler call the client back on the calling session.
  class Callbacks {
   public:
    virtual ~Callbacks() = default;
    // Sends Callback.Invoke(name, text) and returns the client's answer (throws on an error answer).
    virtual Json Invoke(const std::string& name, const std::string& text) = 0;
  };
  using Handler = std::function<Json(const std::string& method, const Json& params, Callbacks& callbacks)>;

  // `silent`: accept connections but never say hello (a service that hangs).
  // `port` 0: any free one.
  explicit FakeManagementServer(std::string secret, std::string address = "127.0.0.1", bool silent = false,
                                uint16_t port = 0);
  ~FakeManagementServer();

  uint16_t Port() const { return port_; }
  // Server methods go here; without a handler a method answers true.
  void SetHandler(Handler handler);
  // Sends a push to every authenticated session registered under `callback_id`.
  void Push(const std::string& callback_id, const std::string& record);
  // Sends to every such session a record of its own numbering: `make` gets the
  // session's id and the number of the records it got under `callback_id` so far.
  void PushNumbered(const std::string& callback_id, const std::function<std::string(int session, int64_t n)>& make);
  // Per open session and callback id: how many numbered records it was sent,
  // {"<session>":{"<callback id>":n}}.
  Json NumberedSent();

  std::vector<Call> Calls();
  int OpenSessions();
  int ClientApps();  // open sessions with a non-empty "AppName"
  int Registrations(const std::string& callback_id);
  int FailedAuthentications();
  // The "AppName" of every session that set properties, in order of setting.
  std::vector<std::string> AppNames();
  // Polls `condition` until it holds or `timeout` passes.
  static bool WaitFor(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

 private:
  struct Session;
  void AcceptLoop();
  void Serve(std::shared_ptr<Session> session);

  const std::string secret_;
  const bool silent_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::mutex mutex_;
  Handler handler_;
  std::vector<std::shared_ptr<Session>> sessions_;
  std::vector<std::thread> threads_;
  std::vector<Call> calls_;
  std::vector<std::string> app_names_;
  int failed_authentications_ = 0;
  int next_session_ = 1;
  bool stopping_ = false;
};

}  // namespace pv::portdeck::testing
