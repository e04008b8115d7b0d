#include "sim/serial_port.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "sim/util/number.h"

namespace sim {

namespace {

bool speed_of(uint32_t baud, speed_t &out) {
  switch (baud) {
    case 1200: out = B1200; return true;
    case 2400: out = B2400; return true;
    case 4800: out = B4800; return true;
    case 9600: out = B9600; return true;
    case 19200: out = B19200; return true;
    case 38400: out = B38400; return true;
    case 57600: out = B57600; return true;
    case 115200: out = B115200; return true;
    default: return false;
  }
}

}  // namespace

bool serial_baud_supported(uint32_t baud) {
  speed_t s;
  return speed_of(baud, s);
}

bool parse_serial_baud(const std::string &text, uint32_t &baud) {
  uint32_t v = 0;
  if (!parse_decimal(text, v) || !serial_baud_supported(v)) return false;
  baud = v;
  return true;
}

int open_serial_port(const std::string &path, uint32_t baud, const std::string &role, std::string &error) {
  const std::string who = role + " " + path;
  speed_t speed;
  if (!speed_of(baud, speed)) {
    error = who + ": unsupported baud rate " + std::to_string(baud);
    return -1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    error = who + ": " + std::strerror(errno);
    return -1;
  }
  if (!S_ISCHR(st.st_mode)) {
    error = who + " is not a serial device";
    return -1;
  }
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error =
        who + (errno == EBUSY ? " is busy (another program has it open)" : ": " + std::string(std::strerror(errno)));
    return -1;
  }
  termios tio;
  if (tcgetattr(fd, &tio) != 0) {
    error = who + " is not a serial device (" + std::strerror(errno) + ")";
    ::close(fd);
    return -1;
  }
  // Two programs reading one port each get half of the bytes: refuse a port
  // another program has locked (as terminal programs do), and keep further
  // opens out while we have it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = who + " is busy (another program has it open)";
    ::close(fd);
    return -1;
  }
  ioctl(fd, TIOCEXCL);
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (cfsetispeed(&tio, speed) != 0 || cfsetospeed(&tio, speed) != 0 || tcsetattr(fd, TCSANOW, &tio) != 0) {
    error = who + ": cannot set " + std::to_string(baud) + " 8N1 raw (" + std::strerror(errno) + ")";
    ::close(fd);
    return -1;
  }
  tcflush(fd, TCIOFLUSH);
  return fd;
}

}  // namespace sim
