// The machine's serial ports and the order in which port names are shown.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace pv {

// Orders port names so that COM2 comes before COM10: a shorter name first, names of
// one length letter by letter without regard to ASCII case.
class TSerialPortNameComparer {
 public:
  // Negative, 0 or positive.
  static int Compare(std::string_view left, std::string_view right);
  bool operator()(std::string_view left, std::string_view right) const { return Compare(left, right) < 0; }
};

class TSerialCommFunc {
 public:
  // Gives further ports (the service's virtual ports).
  using PortProvider = std::function<std::vector<std::string>()>;

  // Fills `list` with the machine's serial ports: the tty devices under the sysfs
  // folder that have a driver (serial-core ports of unknown type left out), plus the
  // provider's ports, in name order. Throws std::invalid_argument("List Unassigned.")
  // for a null list.
  static void GetCommList(std::vector<std::string>* list);
  static std::vector<std::string> GetCommList();
  // Whether GetCommList holds the name, letter case ignored.
  static bool ExistsComm(std::string_view port_name);

  static void SetPortProvider(PortProvider provider);
  // The sysfs folder to read ("/sys/class/tty"); tests point it at a folder of their own.
  static void SetTtyClassFolder(std::string folder);
};

}  // namespace pv
