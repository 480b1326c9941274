/*
 * Loads the front-end library at run time and turns each call into a symbol lookup, a C call with
 * JSON text and, where text comes back, a copy and a free. Records the library pushes arrive
 * through a static callback whose context is the sink, and a mutex shares them with the test that
 * waits. The library gets only the sink's raw address, so a sink must outlive its registration.
 */
#include "Frontend.h"

#include <dlfcn.h>

#include <stdexcept>

namespace pv::e2e {

bool RecordSink::Callback(void* context, const char* text) {
  auto* sink = static_cast<RecordSink*>(context);
  // Null or malformed text becomes a discarded JSON value instead of an exception. It is still
  // stored, so a matcher has to check the type before it reads members.
  json record = json::parse(text ? text : "", nullptr, false);
  {
    std::lock_guard lock(sink->mutex_);
    sink->records_.push_back(std::move(record));
  }
  sink->changed_.notify_all();
  return true;
}

std::vector<json> RecordSink::Records() const {
  std::lock_guard lock(mutex_);
  return records_;
}

void RecordSink::Clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

bool RecordSink::WaitFor(const std::function<bool(const json&)>& match, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Each wake-up rescans all records, so one that came before the call counts too. `match` runs
  // under the lock and must not call back into the sink.
  return changed_.wait_for(lock, timeout, [&] {
    for (const json& r : records_)
      if (match(r)) return true;
    return false;
  });
}

Frontend::Frontend(const std::string& library_path) {
  handle_ = ::dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
}

Frontend::~Frontend() {
  if (!handle_) return;
  // Callbacks and session end while the library is still mapped; after dlclose its code is gone.
  RegMonitorEvent(nullptr);
  RegTrapEvent(nullptr);
  DisconnectHost();
  ::dlclose(handle_);
}

void* Frontend::Symbol(const char* name) const {
  void* symbol = ::dlsym(handle_, name);
  if (!symbol) throw std::runtime_error(std::string("libportdeck exports no ") + name);
  return symbol;
}

std::optional<std::string> Frontend::Take(char* text) const {
  if (!text) return std::nullopt;
  std::string copy(text);
  // The text is the library's allocation, so the library's own function has to free it, after the
  // copy.
  Function<decltype(&PortdeckFree)>("PortdeckFree")(text);
  return copy;
}

bool Frontend::ConnectHost(const json& arg) {
  return Function<decltype(&::ConnectHost)>("ConnectHost")(arg.dump().c_str());
}

bool Frontend::DisconnectHost() { return Function<decltype(&::DisconnectHost)>("DisconnectHost")(""); }

bool Frontend::Call(const char* name, const json& arg) { return Call(name, arg.dump()); }

bool Frontend::Call(const char* name, const std::string& text) {
  // dlsym gives no type information: a name whose export has another signature would be undefined
  // behaviour here.
  return Function<bool (*)(const char*)>(name)(text.c_str());
}

std::optional<std::string> Frontend::CallText(const char* name, const json& arg) { return CallText(name, arg.dump()); }

std::optional<std::string> Frontend::CallText(const char* name, const std::string& text) {
  return Take(Function<char* (*)(const char*)>(name)(text.c_str()));
}

std::optional<std::string> Frontend::GetAllPortList() {
  return Take(Function<decltype(&::GetAllPortList)>("GetAllPortList")());
}

std::optional<std::string> Frontend::SearchHostExt(const json& arg) { return CallText("SearchHostExt", arg); }

bool Frontend::SearchHost(const json& arg, RecordSink& replies) {
  auto callback = [](void* context, const char* text) { RecordSink::Callback(context, text); };
  return Function<decltype(&::SearchHost)>("SearchHost")(arg.dump().c_str(), callback, &replies);
}

void Frontend::RegMonitorEvent(RecordSink* sink) {
  Function<decltype(&::RegMonitorEvent)>("RegMonitorEvent")(sink ? &RecordSink::Callback : nullptr, sink);
}

void Frontend::RegTrapEvent(RecordSink* sink) {
  Function<decltype(&::RegTrapEvent)>("RegTrapEvent")(sink ? &RecordSink::Callback : nullptr, sink);
}

std::string Frontend::LastError() const { return Function<decltype(&PortdeckLastError)>("PortdeckLastError")(); }

}  // namespace pv::e2e
