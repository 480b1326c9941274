// The kernel's termios2 (exact, also non-standard, baud rates), which glibc does
// not declare. Layout of include/uapi/asm-generic/termbits.h.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

struct termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};

#ifndef BOTHER
#define BOTHER 0010000
#endif
