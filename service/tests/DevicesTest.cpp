/*
 * Exercises how device records are saved, listed, found by a search and deleted, by calling the
 * server methods through an RPC client. Two views check each result: the list the server returns
 * and the Device table read straight from the database. Devices are played by commands_, which
 * counts the name and address commands it gets, can be told to fail them, and supplies the texts a
 * search hears. Tests about reconfiguring first put a row in place with StoreFoundDevice and then
 * save an edited copy, so what reaches the device depends on the difference between the two. The
 * last test checks the address parsers without a server.
 */
#include <cstdio>

#include "RpcTestSupport.h"

namespace pv::rpctest {
namespace {

// The record has no "DeviceID" key, and its mask, gateway and serial number are fixed, so a test
// changes exactly the field it is about. The default tag "Search" marks a device found by a
// search; other tags matter because they decide whether a save may send commands to the device.
Json Device(const std::string& mac, const std::string& ip, const std::string& name, const std::string& tag = "Search") {
  return Json{{"DeviceType", "18"},       {"PhysicalAddress", mac},   {"IP", ip},
              {"SubnetMask", "255.255.255.0"}, {"Gateway", "10.0.0.1"}, {"DeviceName", name},
              {"DeviceSerialNumber", "SN1"},   {"Tag01", tag}};
}

class DevicesFixture : public RpcFixture {
 protected:
  void SetUp() override {
    RpcFixture::SetUp();
    client_ = Client();
  }
  // The result is the server's boolean. A refused save shows up as an RPC error instead, which is
  // why the tests of refusals wrap this call in ErrorOf.
  bool Create(const Json& record) { return client_->CallServerMethod("CreateDevice", record.dump()).get<bool>(); }
  // The reply is a JSON string that itself holds JSON text, hence the second parse before
  // "DeviceList" can be read.
  Json List() { return Json::parse(client_->CallServerMethod("GetDeviceList", "{}").get<std::string>())["DeviceList"]; }
  // Ordering by rowid keeps the rows in the order they were inserted, so index 0 is the first
  // device a test created. Each call queries again, so an index can mean another device after a
  // delete.
  std::vector<DbRow> Rows() { return config_db_->Query("SELECT * FROM Device ORDER BY rowid"); }
  std::unique_ptr<RpcClient> client_;
};

TEST_F(DevicesFixture, ANewDeviceGetsOneIdInItsColumnAndItsSavedRecord) {
  EXPECT_TRUE(Create(Device("00-90-E8-00-00-01", "10.0.0.21", "A", "")));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].Text("DeviceID");
  EXPECT_EQ(id.size(), 36u);
  // The id is kept twice, in its own column and inside the JSON of DeviceConfigs, and the two must
  // agree.
  EXPECT_EQ(Json::parse(rows[0].Text("DeviceConfigs"))["DeviceID"], id);
  EXPECT_EQ(List()[0]["DeviceID"], id);
  // An empty "DeviceID" is replaced too.
  Json other = Device("00-90-E8-00-00-02", "10.0.0.22", "B", "");
  other["DeviceID"] = "";
  Create(other);
  EXPECT_EQ(Rows()[1].Text("DeviceID").size(), 36u);
}

TEST_F(DevicesFixture, MissingKeysOrNoObjectAreRefused) {
  Json record = Device("00-90-E8-00-00-01", "10.0.0.21", "A");
  record.erase("Gateway");
  std::string message;
  EXPECT_EQ(ErrorOf([&] { Create(record); }, &message), protocol::kServerMethodFailed);
  // The refusal has to name the missing key, so that a caller can tell which one to supply.
  EXPECT_NE(message.find("Gateway"), std::string::npos);
  EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("CreateDevice", "no json"); }), protocol::kServerMethodFailed);
  EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("DeleteDevice", "no json"); }), protocol::kServerMethodFailed);
  EXPECT_TRUE(Rows().empty());
}

TEST_F(DevicesFixture, AFoundDeviceIsReconfiguredOnlyInWhatChanged) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    // How many more name and address commands the save may cause, not running totals.
    int set_name, set_ip;
  };
  const std::vector<Case> cases = {
      {"name", [](Json& d) { d["DeviceName"] = "Renamed"; }, 1, 0},
      {"name case only", [](Json& d) { d["DeviceName"] = "DEV"; }, 0, 0},
      {"gateway", [](Json& d) { d["Gateway"] = "10.0.0.254"; }, 0, 1},
      {"address and name", [](Json& d) { d["IP"] = "10.0.0.77"; d["DeviceName"] = "X"; }, 1, 1},
      {"serial number only", [](Json& d) { d["DeviceSerialNumber"] = "SN2"; }, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own MAC, 00-90-E8-00-01-00 to -04, so it never meets the row of an
    // earlier case. The single appended digit allows ten cases; an eleventh would make a
    // three-digit group, which ParseMac refuses.
    const std::string mac = "00-90-E8-00-01-0" + std::to_string(n++);
    Json found = Device(mac, "10.0.0.30", "dev");
    devices_->StoreFoundDevice(found);
    const auto before = commands_.Snapshot();
    Json edited = found;
    c.change(edited);
    EXPECT_TRUE(Create(edited));
    const auto after = commands_.Snapshot();
    EXPECT_EQ(after.set_name - before.set_name, c.set_name);
    EXPECT_EQ(after.set_ip - before.set_ip, c.set_ip);
  }
  const auto calls = commands_.Snapshot();
  // The last case sends no command, so the last ones recorded belong to the case before it,
  // "address and name": index 3, hence the MAC ending in 03 and the address 10.0.0.77.
  EXPECT_EQ(calls.last_mac, (DeviceBytes{0x00, 0x90, 0xE8, 0x00, 0x01, 0x03}));
  EXPECT_EQ(calls.last_new_ip, (DeviceBytes{10, 0, 0, 77}));
}

TEST_F(DevicesFixture, ADeviceNotFoundByASearchIsNeverReconfigured) {
  Json manual = Device("00-90-E8-00-00-01", "10.0.0.21", "A", "Manual");
  devices_->StoreFoundDevice(manual);
  manual["DeviceName"] = "B";
  manual["IP"] = "10.0.0.99";
  EXPECT_TRUE(Create(manual));
  // Zero in total, while the row itself still takes the new address.
  EXPECT_EQ(commands_.Snapshot().set_name + commands_.Snapshot().set_ip, 0);
  EXPECT_EQ(List()[0]["IP"], "10.0.0.99");
}

TEST_F(DevicesFixture, ALongNameReachesTheDeviceAsItsFirst21Bytes) {
  Json found = Device("00-90-E8-00-00-01", "10.0.0.21", "A");
  devices_->StoreFoundDevice(found);
  found["DeviceName"] = std::string("abcdefghijklmnopqrstuvwxyz0123");  // 30 bytes
  Create(found);
  const auto name = commands_.Snapshot().last_name;
  // The 21st letter is "u", so the other 9 of the 30 bytes are dropped.
  EXPECT_EQ(std::string(name.begin(), name.end()), "abcdefghijklmnopqrstu");
  // A character that would not fit whole is left out, not cut.
  EXPECT_EQ(DeviceTextField("aaaaaaaaaaaaaaaaaaa\xC3\xA9\xC3\xA9"),
            DeviceTextField("aaaaaaaaaaaaaaaaaaa\xC3\xA9"));
}

TEST_F(DevicesFixture, ADeviceThatDoesNotConfirmFailsTheSaveAndTheRowStays) {
  Json found = Device("00-90-E8-00-00-01", "10.0.0.21", "A");
  devices_->StoreFoundDevice(found);
  commands_.set_ip_result = false;
  Json edited = found;
  edited["IP"] = "10.0.0.40";
  std::string message;
  EXPECT_EQ(ErrorOf([&] { Create(edited); }, &message), protocol::kServerMethodFailed);
  // The text says that setting the IP address failed, and names the device by its MAC.
  EXPECT_EQ(message, "设置“00-90-E8-00-00-01”IP地址出错.");
  EXPECT_EQ(List()[0]["IP"], "10.0.0.21");
  // Both commands now fail and both fields differ from the row. The error reported is the one for
  // the name, which shows that the name is sent before the address.
  commands_.set_name_result = false;
  edited["DeviceName"] = "New";
  EXPECT_EQ(ErrorOf([&] { Create(edited); }, &message), protocol::kServerMethodFailed);
  EXPECT_EQ(message, "设置“00-90-E8-00-00-01”设备名出错.");
  // A malformed address is a clear refusal before the device is sent anything.
  commands_.set_ip_result = commands_.set_name_result = true;
  const auto before = commands_.Snapshot();
  edited["Gateway"] = "10.0.0";
  // Back to the stored name, so only the address settings differ and no name command is due.
  edited["DeviceName"] = "A";
  EXPECT_EQ(ErrorOf([&] { Create(edited); }, &message), protocol::kServerMethodFailed);
  EXPECT_NE(message.find("Gateway"), std::string::npos);
  EXPECT_EQ(commands_.Snapshot().set_ip, before.set_ip);
}

TEST_F(DevicesFixture, TwoDevicesSharingAnAddressStayTwoRows) {
  // Factory-fresh devices share their default address; each keeps its row.
  EXPECT_TRUE(Create(Device("00-90-E8-00-00-01", "192.168.127.254", "A", "")));
  EXPECT_TRUE(Create(Device("00-90-E8-00-00-02", "192.168.127.254", "B", "")));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 2u);
  // The MAC tells devices apart, not the address: the second save must neither reuse the first
  // row's id nor overwrite its name.
  EXPECT_NE(rows[0].Text("DeviceID"), rows[1].Text("DeviceID"));
  EXPECT_EQ(rows[0].Text("DeviceName"), "A");
}

TEST_F(DevicesFixture, ASavedRowKeepsItsIdAndItsRecordSaysSo) {
  Create(Device("00-90-E8-00-00-01", "10.0.0.21", "A", ""));
  const std::string id = Rows()[0].Text("DeviceID");
  // Saved again without an id (as a search reports it), or with a stale one.
  Json again = Device("00-90-e8-00-00-01", "10.0.0.22", "A2", "");
  // The MAC is now written with a lower-case "e8" and must still match the row saved with "E8".
  EXPECT_TRUE(Create(again));
  again["DeviceID"] = "STALE";
  EXPECT_TRUE(Create(again));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Text("DeviceID"), id);
  EXPECT_EQ(List()[0]["DeviceID"], id);
  EXPECT_EQ(List()[0]["IP"], "10.0.0.22");
}

TEST_F(DevicesFixture, DeleteDeviceDeletesTheOneRowItsIdNames) {
  Create(Device("00-90-E8-00-00-01", "10.0.0.21", "A", ""));
  Create(Device("00-90-E8-00-00-02", "10.0.0.22", "B", ""));
  const std::string id_a = Rows()[0].Text("DeviceID");
  // "DeviceID" names A, "IP" names B: only A goes.
  EXPECT_EQ(client_->CallServerMethod("DeleteDevice", Json{{"DeviceID", id_a}, {"IP", "10.0.0.22"}}.dump()), true);
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0].Text("DeviceName"), "B");
  // Nothing matched: still true, nothing deleted.
  EXPECT_EQ(client_->CallServerMethod("DeleteDevice", R"({"IP":"10.9.9.9"})"), true);
  // An object with neither key must match no row, rather than every row.
  EXPECT_EQ(client_->CallServerMethod("DeleteDevice", "{}"), true);
  EXPECT_EQ(Rows().size(), 1u);
  // Without an id, the address alone is enough to pick the row.
  EXPECT_EQ(client_->CallServerMethod("DeleteDevice", R"({"IP":"10.0.0.22"})"), true);
  EXPECT_TRUE(Rows().empty());
}

// A device's record as a search reply gives it, the n-th of many.
std::string FoundDevice(int n) {
  char mac[32], ip[32];
  // The two low bytes of n go into both addresses, so they stay distinct up to n = 65535. For
  // example, 2999 is 0x0BB7 and gives 00-90-E8-00-0B-B7 and 10.1.11.183.
  std::snprintf(mac, sizeof mac, "00-90-E8-00-%02X-%02X", (n >> 8) & 0xFF, n & 0xFF);
  std::snprintf(ip, sizeof ip, "10.1.%d.%d", (n >> 8) & 0xFF, n & 0xFF);
  return Device(mac, ip, "D" + std::to_string(n)).dump();
}

// Replies anyone on the network may send, as many as they like: 3000 distinct
// devices, each answering twice, between three ticks.
TEST_F(DevicesFixture, ASearchFloodedWithRepliesCostsOneCallPerNewDeviceUpToItsBound) {
  // With this one and one after each round, three "{}" texts reach the search, the last of them
  // after all the replies.
  commands_.search_texts = {"{}"};
  for (int round = 0; round < 2; ++round) {
    for (int n = 0; n < 3000; ++n) commands_.search_texts.push_back(FoundDevice(n));
    commands_.search_texts.push_back("{}");
  }
  size_t progress = 0, records = 0;
  std::string message;
  EXPECT_EQ(ErrorOf([&] {
              // The callback sees "{}" for progress and a full record for a device. A device taken
              // for the first time causes one of each; its repeat in the second round causes
              // neither.
              client_->CallServerMethod("SearchDevices", "{}", [&](auto&, const std::string& text) {
                (text == "{}" ? progress : records) += 1;
                return Json(nullptr);
              });
            }, &message),
            protocol::kServerMethodFailed);
  EXPECT_NE(message.find("more than " + std::to_string(kMaxSearchDevices)), std::string::npos) << message;
  EXPECT_EQ(progress, 3 + kMaxSearchDevices);  // the ticks, and each device taken once
  EXPECT_EQ(records, kMaxSearchDevices);
  // The search ends in an error, yet the devices taken before the bound was reached keep their
  // rows.
  EXPECT_EQ(Rows().size(), kMaxSearchDevices);
}

TEST_F(DevicesFixture, AFullDeviceTableRefusesNewDevicesAndStillUpdatesItsOwn) {
  // Fills the table to one row short of its limit in a single statement, without a server call per
  // row. The recursion yields 1 up to the bound value: with 4 it would insert ID1 to ID4. The
  // made-up MACs match none of those used below.
  config_db_->Execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
      "INSERT INTO Device (DeviceID, DeviceName, IP, SubnetMask, Gateway, PhysicalAddress, DeviceSerialNumber, "
      "Tag01, DeviceConfigs) SELECT 'ID' || i, 'D', '10.2.0.1', '255.255.255.0', '10.0.0.1', 'MAC' || i, 'SN', '', "
      "'{}' FROM n",
      {DbValue(static_cast<int64_t>(kMaxDevices - 1))});
  EXPECT_TRUE(Create(Device("00-90-E8-00-00-01", "10.0.0.21", "A", "")));  // the last place
  std::string message;
  EXPECT_EQ(ErrorOf([&] { Create(Device("00-90-E8-00-00-02", "10.0.0.22", "B", "")); }, &message),
            protocol::kServerMethodFailed);
  EXPECT_NE(message.find(std::to_string(kMaxDevices)), std::string::npos) << message;
  EXPECT_TRUE(Create(Device("00-90-e8-00-00-01", "10.0.0.23", "A2", "")));  // a device it has
  // A search stores what it knows and refuses a newcomer, which gets no row.
  commands_.search_texts = {Device("00-90-E8-00-00-01", "10.0.0.24", "A3").dump(),
                            Device("00-90-E8-00-00-03", "10.0.0.25", "C").dump()};
  // One refused newcomer makes the whole call fail, although the known device in the same search
  // is updated.
  EXPECT_EQ(ErrorOf([&] { client_->CallServerMethod("SearchDevices", "{}", [](auto&, auto&) { return Json(); }); },
                    &message),
            protocol::kServerMethodFailed);
  EXPECT_NE(message.find(std::to_string(kMaxDevices)), std::string::npos) << message;
  EXPECT_EQ(Rows().size(), kMaxDevices);
  EXPECT_EQ(config_db_->Query("SELECT IP FROM Device WHERE PhysicalAddress = '00-90-E8-00-00-01'").front().Text("IP"),
            "10.0.0.24");
  EXPECT_TRUE(config_db_->Query("SELECT 1 FROM Device WHERE PhysicalAddress = '00-90-E8-00-00-03'").empty());
}

TEST(DeviceAddresses, OnlyWellFormedAddressesConvert) {
  EXPECT_EQ(ParseIPv4("192.168.1.10"), (DeviceBytes{192, 168, 1, 10}));
  EXPECT_EQ(ParseMac("00-90-e8-0A-ff-01"), (DeviceBytes{0x00, 0x90, 0xE8, 0x0A, 0xFF, 0x01}));
  // The last entry has the value 4, which fits a byte, but is refused for its number of digits.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "1.2.3.256", "1.2.3.x", "1..2.3", " 1.2.3.4", "1.2.3.0004"})
    EXPECT_FALSE(ParseIPv4(bad).has_value()) << bad;
  // Only hyphens separate the groups, and a group has exactly two hex digits, so "000" is refused
  // although its value is 0.
  for (const char* bad : {"", "00-11-22-33-44", "00-11-22-33-44-55-66", "00:11:22:33:44:55", "00-11-22-33-44-GG", "000-11-22-33-44-55"})
    EXPECT_FALSE(ParseMac(bad).has_value()) << bad;
}

}  // namespace
}  // namespace pv::rpctest
