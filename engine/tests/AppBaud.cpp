// Kept apart: the kernel's termios2 declaration cannot meet <termios.h> users
// that also use struct termios in one file without care.
#include "../src/Termios2.h"
#include "PtyFixture.h"

namespace pv::test {

void App::SetBaud(int baud, bool two_stop_bits) {
  termios2 t{};
  ::ioctl(fd_, TCGETS2, &t);
  t.c_cflag = (t.c_cflag & ~CBAUD) | BOTHER;
  if (two_stop_bits)
    t.c_cflag |= CSTOPB;
  else
    t.c_cflag &= ~CSTOPB;
  t.c_ispeed = t.c_ospeed = static_cast<speed_t>(baud);
  ::ioctl(fd_, TCSETS2, &t);
}

}  // namespace pv::test

namespace pv::test {

int App::GetBaud() const {
  termios2 t{};
  ::ioctl(fd_, TCGETS2, &t);
  return static_cast<int>(t.c_ospeed);
}

}  // namespace pv::test
