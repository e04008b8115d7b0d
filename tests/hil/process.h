// Test helpers for the programs that talk to real lines: a child program
// with its output collected, and a pair of pseudo-terminals joined like a
// null-modem cable (each end has a path a program can open).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace hil_test {

// A program run with its stdout and stderr read on threads.
class Child {
 public:
  explicit Child(const std::vector<std::string> &argv, int stdin_fd = -1) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (stdin_fd >= 0) dup2(stdin_fd, 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // Nothing of ours leaks into the program: a pty end it inherited
      // would keep the line up after the test has hung up.
      for (int fd = 3; fd < 1024; ++fd) close(fd);
      std::vector<char *> args;
      for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(out[1]), close(err[1]);
    out_reader_ = std::thread([this, fd = out[0]] { drain(fd, out_); });
    err_reader_ = std::thread([this, fd = err[0]] { drain(fd, err_); });
  }
  ~Child() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      wait_exit(5000);
    }
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it has not ended within ms.
  int wait_exit(int ms) {
    for (int waited = 0; status_ < 0 && waited <= ms; waited += 5) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      else usleep(5000);
    }
    if (status_ >= 0) {
      if (out_reader_.joinable()) out_reader_.join();
      if (err_reader_.joinable()) err_reader_.join();
    }
    return status_;
  }
  // Wait until stdout (or stderr) holds 'text'; false after ms.
  bool wait_for(const std::string &text, int ms, bool on_stderr = false) {
    for (int waited = 0; waited <= ms; waited += 10) {
      if ((on_stderr ? err() : out()).find(text) != std::string::npos) return true;
      usleep(10000);
    }
    return false;
  }
  std::string out() { return snapshot(out_); }
  std::string err() { return snapshot(err_); }

 private:
  struct Buf {
    std::mutex m;
    std::string text;
  };
  static std::string snapshot(Buf &b) {
    std::lock_guard<std::mutex> g(b.m);
    return b.text;
  }
  static void drain(int fd, Buf &b) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      std::lock_guard<std::mutex> g(b.m);
      b.text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
  }
  pid_t pid_ = -1;
  int status_ = -1;
  Buf out_, err_;
  std::thread out_reader_, err_reader_;
};

// Two pseudo-terminals whose masters are joined by a thread: what one
// program writes to end A is read at end B and back.
class PtyCable {
 public:
  PtyCable() {
    for (int k = 0; k < 2; ++k) {
      char name[128];
      if (openpty(&master_[k], &slave_[k], name, nullptr, nullptr) != 0) return;
      path_[k] = name;
      termios t;
      tcgetattr(slave_[k], &t);
      cfmakeraw(&t);
      tcsetattr(slave_[k], TCSANOW, &t);
      fcntl(master_[k], F_SETFL, O_NONBLOCK);
    }
    relay_ = std::thread([this] { run(); });
  }
  ~PtyCable() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (int k = 0; k < 2; ++k) {
      if (master_[k] >= 0) close(master_[k]);
      if (slave_[k] >= 0) close(slave_[k]);
    }
  }
  const std::string &a() const { return path_[0]; }
  const std::string &b() const { return path_[1]; }
  bool ok() const { return !path_[0].empty() && !path_[1].empty(); }
  // Our own handles on the slave ends keep a pty alive while no program has
  // it open; drop them to let a program's close be seen as a hang-up.
  void release_slaves() {
    for (int &s : slave_)
      if (s >= 0) close(s), s = -1;
  }

 private:
  void run() {
    while (!stop_) {
      pollfd p[2] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}};
      if (poll(p, 2, 5) <= 0) continue;
      for (int k = 0; k < 2; ++k) {
        if (!(p[k].revents & POLLIN)) continue;
        char buf[512];
        ssize_t n = read(master_[k], buf, sizeof buf);
        for (ssize_t done = 0; n > 0 && done < n && !stop_;) {
          ssize_t w = write(master_[1 - k], buf + done, static_cast<size_t>(n - done));
          if (w > 0) done += w;
          else usleep(1000);
        }
      }
    }
  }
  int master_[2] = {-1, -1}, slave_[2] = {-1, -1};
  std::string path_[2];
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

}  // namespace hil_test
