/*
 * Turns a method index into a remote call. The index picks a row of protocol::kServerMethods,
 * which decides the name, the parameters and the time-out, so the indices in the header must
 * follow the order of that table. Answers that should be a Boolean or a text are checked for their
 * type and never converted. Prepared commands are cached without a lock, so calls on one proxy
 * must not overlap.
 */
#include "DSBridgeManagerClient.h"

#include <stdexcept>

namespace pv::portdeck {
namespace {
// The device search's callback name on the wire; one search per session at a time.
constexpr const char* kSearchCallbackName = "SearchDevices";
}  // namespace

int TDSBridgeManagerClient::PreparedCount() const {
  int count = 0;
  for (const Command& command : commands_) count += command.info != nullptr;
  return count;
}

const TDSBridgeManagerClient::Command& TDSBridgeManagerClient::Prepare(size_t index) {
  // An index past the table throws here, before the table itself is read.
  Command& command = commands_.at(index);
  if (!command.info) {
    command.info = &protocol::kServerMethods[index];
    command.text = std::string(protocol::kServerMethodPrefix) + std::string(command.info->name);
  }
  return command;
}

Json TDSBridgeManagerClient::Call(size_t index, const std::string& json,
                                  const protocol::RpcClient::CallbackHandler& on_callback) {
  const Command& command = Prepare(index);
  // The order is fixed: the text first, then the callback name. A method that takes neither sends
  // an empty array.
  Json params = Json::array();
  if (command.info->arg == protocol::ArgKind::kText) params.push_back(json);
  if (command.info->has_callback) params.push_back(kSearchCallbackName);
  return session_.Call(command.text, std::move(params), on_callback,
                       command.info->has_callback ? search_timeout_ms_ : call_timeout_ms_);
}

bool TDSBridgeManagerClient::CallBoolean(size_t index, const std::string& json) {
  const Json answer = Call(index, json);
  if (!answer.is_boolean()) throw std::runtime_error(Prepare(index).text + ": the service's answer is not a Boolean");
  return answer.get<bool>();
}

std::string TDSBridgeManagerClient::CallText(size_t index, const std::string& json) {
  Json answer = Call(index, json);
  if (!answer.is_string()) throw std::runtime_error(Prepare(index).text + ": the service's answer is not a text");
  return std::move(answer.get_ref<std::string&>());  // a large answer is not copied
}

void TDSBridgeManagerClient::SearchDevices(const std::string& json, const SearchCallback& callback) {
  // An empty callback drops the text, but the handler still answers null.
  Call(3, json, [&](const std::string& name, const std::string& value) -> Json {
    if (callback) callback(value);
    return nullptr;
  });
}

}  // namespace pv::portdeck
