// The kernel's termios2 (exact, also non-standard, baud rates), which glibc does
// not declare. Layout of include/uapi/asm-generic/termbits.h.
#pragma once

#include <sys/ioctl.h>
#include <termios.h>

#include <cstring>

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

namespace pv::pty {

// Stores `rate` the way the classic calls (cfgetospeed, stty) read it: as its
// code (B9600, ...) where it has one, else exactly (BOTHER). Input follows
// output.
inline void SetRate(termios2& t, speed_t rate) {
  struct Standard {
    speed_t rate, code;
  };
  static constexpr Standard kStandard[] = {
      {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
      {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
      {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
      {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
      {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000}};
  speed_t code = BOTHER;
  for (const Standard& s : kStandard)
    if (s.rate == rate) code = s.code;
  t.c_cflag = (t.c_cflag & ~(CBAUD | CIBAUD)) | code;
  t.c_ispeed = t.c_ospeed = rate;
}

// The control characters a serial port starts with: ^C, ^\, DEL, ^U, ^D, ^Q,
// ^S, ^Z, ^R, ^O, ^W, ^V; a read returns at one byte and has no time-out.
inline void SetStandardControlCharacters(termios2& t) {
  std::memset(t.c_cc, 0, sizeof t.c_cc);
  t.c_cc[VINTR] = 003;
  t.c_cc[VQUIT] = 034;
  t.c_cc[VERASE] = 0177;
  t.c_cc[VKILL] = 025;
  t.c_cc[VEOF] = 004;
  t.c_cc[VSTART] = 021;
  t.c_cc[VSTOP] = 023;
  t.c_cc[VSUSP] = 032;
  t.c_cc[VREPRINT] = 022;
  t.c_cc[VDISCARD] = 017;
  t.c_cc[VWERASE] = 027;
  t.c_cc[VLNEXT] = 026;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
}

}  // namespace pv::pty
