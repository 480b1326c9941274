/*
 * Keeps device records in the Device table and, before saving an edited record of a searched
 * device, sends the changes to the device itself. Lookup decides which row a record stands for,
 * and creating, storing and deleting all go through it. CreateDevice compares the record with that
 * row, sends the needed commands, then calls Save; StoreFoundDevice goes straight to Save. Save
 * looks the row up again under the lock, settles the DeviceID and updates or inserts. A row holds
 * columns to match and compare by, plus the whole record as JSON, from which GetDeviceList builds
 * its answer.
 */
#include "DeviceStore.h"

#include <charconv>

#include "Database.h"
#include "ServiceTexts.h"
#include "pv/ByteFunc.h"
#include "pv/TextFunc.h"

namespace pv {
namespace {
// "DeviceID" is not required here, because Save supplies one when the record has none.
constexpr const char* kRequiredKeys[] = {"DeviceName", "IP", "SubnetMask", "Gateway",
                                         "PhysicalAddress", "DeviceSerialNumber", "Tag01"};

// The last part runs to the end of the text, so a surplus separator lands in it and fails: in
// "1.2.3.4.5" the fourth part is "4.5", where from_chars stops at the dot. Too few separators fail
// at the find.
std::optional<DeviceBytes> ParseParts(std::string_view text, char separator, size_t count, int base,
                                      size_t max_digits) {
  DeviceBytes bytes;
  size_t start = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t end = i + 1 < count ? text.find(separator, start) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(start, end - start);
    unsigned value = 0;
    auto [stop, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    // The digit limit refuses "0001" although its value would fit, and the stop check refuses
    // trailing characters such as "12x".
    if (part.empty() || part.size() > max_digits || ec != std::errc() || stop != part.data() + part.size() ||
        value > 255)
      return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(value));
    start = end + 1;
  }
  return bytes;
}

}  // namespace

std::optional<DeviceBytes> ParseIPv4(std::string_view dotted) { return ParseParts(dotted, '.', 4, 10, 3); }
std::optional<DeviceBytes> ParseMac(std::string_view text) { return ParseParts(text, '-', 6, 16, 2); }

DeviceBytes DeviceTextField(std::string_view text) {
  size_t length = std::min(text.size(), kDeviceTextBytes);
  // Twenty ASCII bytes and a two-byte character make 22: the cut at 21 would fall on the second
  // byte of that character, so length drops to 20 and the last byte of the field stays zero.
  if (length < text.size()) {
    // Cut before a character whose bytes would not all fit.
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  }
  DeviceBytes field(kDeviceTextBytes, 0);
  std::copy_n(text.begin(), length, field.begin());
  return field;
}

// What Lookup reads from a row. The key is the rowid, since device_id may be empty; the other
// texts let CreateDevice see what the caller changed.
struct DeviceStore::Found {
  int64_t row_key;
  std::string device_id;
  std::string device_name, ip, subnet_mask, gateway, tag01;
};

// The row that stands for the device of `arg`: its "DeviceID" when a row has it;
// else the row of its MAC address, which names one device; only a record
// without a MAC address is matched by its IP address. Two devices that share an
// address (factory defaults do) therefore never become one row.
std::optional<DeviceStore::Found> DeviceStore::Lookup(const Json& arg) {
  const std::string id = TJSONFunc::GetString(arg, "DeviceID");
  const std::string mac = TJSONFunc::GetString(arg, "PhysicalAddress");
  const std::string ip = TJSONFunc::GetString(arg, "IP");
  static constexpr const char* kSelect =
      "SELECT rowid AS RowKey, DeviceID, DeviceName, IP, SubnetMask, Gateway, Tag01 FROM Device WHERE ";
  // Only the fixed condition is joined into the SQL; the value is bound as ?1. The order by rowid
  // makes the oldest key win when several rows match, so repeated lookups settle on the same row.
  auto first = [&](const char* condition, const std::string& value) -> std::optional<Found> {
    auto rows = db_.Query(std::string(kSelect) + condition + " ORDER BY rowid LIMIT 1", {value});
    if (rows.empty()) return std::nullopt;
    const DbRow& r = rows.front();
    return Found{r.Integer("RowKey"), r.Text("DeviceID"),   r.Text("DeviceName"), r.Text("IP"),
                 r.Text("SubnetMask"), r.Text("Gateway"), r.Text("Tag01")};
  };
  // An id that matches no row is not the end: the search goes on with the MAC address.
  if (!id.empty())
    if (auto found = first("DeviceID = ?1", id)) return found;
  // Returns even when nothing matched, so a record with an unknown MAC address does not take over
  // a row that merely has the same IP address.
  if (!mac.empty()) return first("PhysicalAddress = ?1 COLLATE NOCASE", mac);
  if (!ip.empty()) return first("IP = ?1", ip);
  return std::nullopt;
}

Json DeviceStore::GetDeviceList(const Json&) {
  Json list = Json::array();
  db_.QueryEach("SELECT DeviceConfigs FROM Device", {}, [&](const DbRow& row) {
    // A row whose text does not parse as a JSON object is left out, and the rest of the list is
    // still returned.
    if (auto device = TJSONFunc::ParseJSONObject(row.Text("DeviceConfigs"))) list.push_back(std::move(*device));
    return true;
  });
  return Json{{"DeviceList", std::move(list)}};
}

bool DeviceStore::CreateDevice(Json& arg) {
  if (!arg.is_object()) throw BridgeServiceError("CreateDevice: the argument is not a JSON object");
  for (const char* key : kRequiredKeys)
    if (!TJSONFunc::GetValue(arg, key)) throw BridgeServiceError(std::string("CreateDevice: \"") + key + "\" is missing");

  bool name_changed = false, ip_changed = false;
  // It is the tag in the stored row that counts, not the one in the argument. Without a matching
  // row, or with another tag there, both flags stay false and the record is only saved.
  if (const auto row = Lookup(arg); row && EqualsNoCase(row->tag01, "Search")) {
    name_changed = !EqualsNoCase(row->device_name, TJSONFunc::GetString(arg, "DeviceName"));
    ip_changed = !EqualsNoCase(row->ip, TJSONFunc::GetString(arg, "IP")) ||
                 !EqualsNoCase(row->subnet_mask, TJSONFunc::GetString(arg, "SubnetMask")) ||
                 !EqualsNoCase(row->gateway, TJSONFunc::GetString(arg, "Gateway"));
  }
  // The device commands wait for the device: no database lock is held meanwhile.
  if (name_changed || ip_changed) {
    const std::string mac_text = TJSONFunc::GetString(arg, "PhysicalAddress");
    auto address = [&](const char* key) {
      auto bytes = ParseIPv4(TJSONFunc::GetString(arg, key));
      if (!bytes) throw BridgeServiceError(std::string("CreateDevice: \"") + key + "\" is no IPv4 address");
      return *bytes;
    };
    const auto mac = ParseMac(mac_text);
    if (!mac) throw BridgeServiceError("CreateDevice: \"PhysicalAddress\" is no MAC address (00-11-22-33-44-55)");
    // Braces give a vector of one byte, 0x12; parentheses would give 18 zero bytes.
    const DeviceBytes type{kDeviceType};
    // Parsed before the first command, because both commands need it; the mask and gateway are
    // parsed only when the IP settings changed.
    const DeviceBytes ip = address("IP");
    std::string message;
    // A missing command library counts as a failure. The throw skips the IP command and the save,
    // so the row keeps its old values.
    if (name_changed &&
        (!commands_ ||
         !commands_->SetDeviceName(type, ip, *mac, DeviceTextField(TJSONFunc::GetString(arg, "DeviceName")),
                                   DeviceTextField(TJSONFunc::GetString(arg, "DeviceSerialNumber")), message)))
      throw BridgeServiceError(ServiceText("CreateDevice_01", mac_text));
    // If this fails after the name was set, the row still has the old name, and a repeated call
    // sends both commands again.
    if (ip_changed &&
        (!commands_ ||
         !commands_->SetDeviceIP(type, ip, *mac, ip, address("SubnetMask"), address("Gateway"), message)))
      throw BridgeServiceError(ServiceText("CreateDevice_00", mac_text));
  }
  // Save does its own lookup, because the row may have changed or gone while the commands waited
  // for the device.
  Save(arg);
  return true;
}

void DeviceStore::StoreFoundDevice(Json& record) {
  if (!record.is_object()) throw BridgeServiceError("a found device is not a JSON object");
  Save(record);
}

void DeviceStore::CheckRoom() {
  const auto rows = db_.Query("SELECT count(*) AS n FROM Device", {});
  // With 4095 rows one more is accepted, with 4096 it is refused. Save calls this under its lock
  // and only when no row matched, so known devices can still be updated in a full table.
  if (!rows.empty() && rows.front().Integer("n") >= static_cast<int64_t>(kMaxDevices))
    throw BridgeServiceError("the device table holds " + std::to_string(kMaxDevices) +
                             " devices, the most it keeps: delete devices before adding more");
}

void DeviceStore::Save(Json& arg) {
  auto lock = db_.Lock();  // lookup and write as one operation
  const auto row = Lookup(arg);
  if (!row) CheckRoom();
  // Covers a new device and a row without an id: the caller's id is kept if there is one, else a
  // new GUID is written into the caller's record.
  if (!row || row->device_id.empty()) {
    const std::string given = TJSONFunc::GetString(arg, "DeviceID");
    if (given.empty()) TJSONFunc::SetString(arg, "DeviceID", TGUIDFunc::GetGUID());
  } else {
    // The row keeps its id, and the saved record says the same id, so that the
    // list shows the id by which the device can be found again.
    TJSONFunc::SetString(arg, "DeviceID", row->device_id);
  }
  // The order must follow ?1 to ?9 in both statements below.
  std::vector<DbValue> values;
  for (const char* key : {"DeviceID", "DeviceName", "IP", "SubnetMask", "Gateway", "PhysicalAddress",
                          "DeviceSerialNumber", "Tag01"})
    values.emplace_back(TJSONFunc::GetString(arg, key));
  // Dumped after the DeviceID is settled, so that the JSON and the column agree. Invalid UTF-8 is
  // replaced, where the default handler would throw.
  values.emplace_back(arg.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (row) {
    // Becomes ?10, which only the UPDATE has.
    values.emplace_back(row->row_key);
    db_.Execute(
        "UPDATE Device SET DeviceID = ?1, DeviceName = ?2, IP = ?3, SubnetMask = ?4, Gateway = ?5, "
        "PhysicalAddress = ?6, DeviceSerialNumber = ?7, Tag01 = ?8, DeviceConfigs = ?9 WHERE rowid = ?10",
        values);
  } else {
    db_.Execute(
        "INSERT INTO Device (DeviceID, DeviceName, IP, SubnetMask, Gateway, PhysicalAddress, DeviceSerialNumber, "
        "Tag01, DeviceConfigs) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
        values);
  }
}

bool DeviceStore::DeleteDevice(const Json& arg) {
  if (!arg.is_object()) throw BridgeServiceError("DeleteDevice: the argument is not a JSON object");
  auto lock = db_.Lock();
  // The same matching as for saving, so a record without an id can delete by its MAC or IP
  // address, one row at most. Finding no row also counts as success.
  if (const auto row = Lookup(arg)) db_.Execute("DELETE FROM Device WHERE rowid = ?1", {row->row_key});
  return true;
}

}  // namespace pv
