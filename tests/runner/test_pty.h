// A raw pseudo-terminal pair for the tests that put a real line between
// the node and a Modbus peer.
#pragma once

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

namespace runner_test {

struct Pty {
  int master = -1, slave = -1;
  std::string path;  // the slave side, empty if no pty could be had
  Pty() {
    char name[128];
    if (openpty(&master, &slave, name, nullptr, nullptr) == 0) {
      path = name;
      termios t;
      tcgetattr(slave, &t);
      cfmakeraw(&t);
      tcsetattr(slave, TCSANOW, &t);
    }
  }
  ~Pty() {
    if (master >= 0) close(master);
    if (slave >= 0) close(slave);
  }
  Pty(const Pty &) = delete;
  Pty &operator=(const Pty &) = delete;
};

}  // namespace runner_test
