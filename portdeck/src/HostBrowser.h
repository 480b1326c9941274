// Host search: the UDP listener on port 40807 that collects the replies of
// services to host-browser requests sent to port 40806, in two forms: a search
// that hands every reply to a callback for about ten seconds, and one that
// gathers the replies and returns them together.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "portdeck.h"
#include "pv/JSONFunc.h"

namespace pv::portdeck {

struct HostBrowserSettings {
  uint16_t listen_port = 40807;
  uint16_t request_port = 40806;
  int search_rounds = 100;                           // requests of a search with callback
  std::chrono::milliseconds round_pause{100};        // between two requests
  std::chrono::milliseconds search_time{10000};      // listening time of either form
  size_t max_queued_replies = 1024;                  // replies kept while no callback is set
};

class HostBrowser {
 public:
  explicit HostBrowser(HostBrowserSettings settings = {});
  ~HostBrowser();
  HostBrowser(const HostBrowser&) = delete;
  HostBrowser& operator=(const HostBrowser&) = delete;

  // Opens the listener; throws std::runtime_error("InitServiceBrowser:...").
  void InitServiceBrowser();
  bool ListenerOpen();

  // The form with callback (or, with a NULL callback, one request). Returns
  // false when another search with callback runs (nothing is done then). Throws
  // when the listener cannot be opened or a request cannot be sent.
  bool Search(const std::string& arg_json, PortdeckTextFn callback, void* context);
  // The gathering form: {"SearchHost":[...]} as text. Throws after sending its
  // request when the argument is not an object with "Host".
  std::string SearchExt(const std::string& arg_json);

  // Ends every running search and closes the listener for good (unload).
  void Shutdown();

  // Datagrams the listener has taken so far (any content).
  size_t DatagramsReceived() const { return received_.load(); }

  // The request as it is sent: the caller's object completed with the defaults.
  static Json CompleteRequest(const std::string& arg_json);

 private:
  struct Reply {
    std::string text;
    in_addr_t source;  // network order
  };
  // Which replies a search counts: every one, or those sent from one host.
  struct HostFilter {
    bool any = true;
    bool local = false;               // the host is this machine
    std::vector<in_addr_t> addresses;  // the host's addresses (network order)
    bool Accepts(in_addr_t source) const;
  };
  static HostFilter FilterFor(const std::string& host);

  void OpenListener();
  void CloseListener();
  void ListenLoop(int fd, int wake_fd);
  void OnDatagram(std::string_view bytes, in_addr_t source);
  void SendRequest(const Json& request);
  // Waits up to `pause` unless the browser shuts down; false once it does.
  bool Pause(std::chrono::milliseconds pause);

  const HostBrowserSettings settings_;

  std::mutex listener_mutex_;
  int fd_ = -1;
  int wake_fd_ = -1;
  std::thread listener_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool shutting_down_ = false;
  bool search_running_ = false;  // a search with callback owns the callback below
  PortdeckTextFn callback_ = nullptr;
  void* context_ = nullptr;
  HostFilter callback_filter_;
  bool in_call_ = false;
  std::deque<Reply> replies_;
  std::atomic<size_t> received_{0};
};

}  // namespace pv::portdeck
