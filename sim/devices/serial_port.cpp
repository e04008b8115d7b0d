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

// The rates a port can be set to here, and their termios speeds.
const struct {
  uint32_t baud;
  speed_t speed;
} kRates[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
              {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

bool speed_of(uint32_t baud, speed_t &out) {
  for (const auto &r : kRates)
    if (r.baud == baud) {
      out = r.speed;
      return true;
    }
  return false;
}

}  // namespace

bool serial_baud_supported(uint32_t baud) {
  speed_t s;
  return speed_of(baud, s);
}

ValueRule serial_baud_rule(std::string refusal) {
  std::vector<uint64_t> bauds;
  for (const auto &r : kRates) bauds.push_back(r.baud);
  return whole_of_rule(std::move(bauds), std::move(refusal));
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
