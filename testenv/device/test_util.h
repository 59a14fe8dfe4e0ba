// The device sandbox (device.sh) from GoogleTest: bring devices and the client side
// up, run commands in them, and make sockets inside their network namespaces.
//
//   device_test::Sandbox box;
//   ASSERT_TRUE(box.Up(3));                       // three devices, services running
//   int fd = box.ClientSocket(SOCK_DGRAM);        // a socket on the client side
//   std::string out = box.Dev(1, "ip -4 addr show eth0");
//
// DEVICE_SH and DEVICE_BUILD (the script and the build tree) come from the build.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "testenv/support/test_support.h"

namespace device_test {

using test_support::Quote;
using test_support::ReadFile;
using test_support::Shell;
using test_support::WriteFile;

class Sandbox {
 public:
  Sandbox() = default;
  Sandbox(const Sandbox &) = delete;
  Sandbox &operator=(const Sandbox &) = delete;
  ~Sandbox() { Down(); }

  // options: further words for "device.sh up" (e.g. "--no-service").
  bool Up(int devices, const std::string &options = "") {
    char pattern[] = "/tmp/device-sandbox.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    state_ = pattern;
    int status = -1;
    Shell(Script() + " up " + Quote(state_) + " --devices " + std::to_string(devices) +
              " --owner " + std::to_string(getpid()) + " --build " + Quote(DEVICE_BUILD) + " " +
              options + " >&2",
          &status);
    if (status != 0) return false;
    up_ = true;
    std::istringstream info(Shell(Script() + " info " + Quote(state_)));
    for (std::string line; std::getline(info, line);) {
      const auto eq = line.find('=');
      if (eq != std::string::npos) info_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
  }

  // Stops everything and removes the state directory (kept when KEEP_SANDBOX is set,
  // for a look at the logs).
  void Down() {
    if (state_.empty()) return;
    if (up_) Shell(Script() + " down " + Quote(state_) + " >&2");
    up_ = false;
    if (std::getenv("KEEP_SANDBOX") == nullptr) {
      Shell("rm -rf " + Quote(state_));
    } else {
      std::fprintf(stderr, "sandbox kept in %s\n", state_.c_str());
    }
    state_.clear();
  }

  const std::string &State() const { return state_; }
  std::string Info(const std::string &key) const {
    const auto it = info_.find(key);
    return it != info_.end() ? it->second : "";
  }
  static std::string DevAddr(int i) { return "10.231.0." + std::to_string(10 + i); }
  static std::string DevMac(int i) {
    char text[18];
    std::snprintf(text, sizeof text, "02:5a:00:00:00:%02x", i);
    return text;
  }
  static std::string ClientAddr() { return "10.231.0.1"; }
  std::string DevDir(int i) const { return state_ + "/dev" + std::to_string(i); }
  std::string TftpDir() const { return state_ + "/client/tftp"; }
  std::string FtpAnonDir() const { return state_ + "/client/ftp"; }
  std::string FtpUserDir() const { return state_ + "/client/ftpuser"; }
  std::string FtpUser() const { return ReadFile(state_ + "/client/ftp-user"); }
  std::string FtpPassword() const { return ReadFile(state_ + "/client/ftp-password"); }
  std::string Syslog(int i) const { return ReadFile(DevDir(i) + "/syslog.log"); }
  std::string ServiceLog(int i) const { return ReadFile(DevDir(i) + "/service.log"); }
  std::string CoreRecord(int i) const { return ReadFile(DevDir(i) + "/core-record.jsonl"); }
  // Replaces the core-module stand-in's script (read by it for every request).
  bool CoreScript(int i, const std::string &json) const {
    const std::string path = DevDir(i) + "/core-script.json";
    return WriteFile(path + ".new", json) &&
           std::rename((path + ".new").c_str(), path.c_str()) == 0;
  }

  // A shell command inside device i / on the client side; its standard output.
  std::string Dev(int i, const std::string &command, int *status = nullptr) const {
    return Shell(
        Script() + " dev " + Quote(state_) + " " + std::to_string(i) + " sh -c " + Quote(command),
        status);
  }
  std::string Client(const std::string &command, int *status = nullptr) const {
    return Shell(Script() + " client " + Quote(state_) + " sh -c " + Quote(command), status);
  }
  // "device.sh service STATE i ACTION": start, stop, kill. True on success.
  bool Service(int i, const std::string &action) const {
    int status = -1;
    Shell(Script() + " service " + Quote(state_) + " " + std::to_string(i) + " " + action + " >&2",
          &status);
    return status == 0;
  }
  bool Core(int i, const std::string &action) const {
    int status = -1;
    Shell(Script() + " core " + Quote(state_) + " " + std::to_string(i) + " " + action + " >&2",
          &status);
    return status == 0;
  }
  bool Modules(int i) const {
    int status = -1;
    Shell(Script() + " modules " + Quote(state_) + " " + std::to_string(i) + " >&2", &status);
    return status == 0;
  }
  // The service's pid as device i sees it ("" when it was never started).
  std::string ServicePid(int i) const {
    std::string pid = ReadFile(DevDir(i) + "/service.pid");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
    return pid;
  }

  // A socket of the given type made inside the client's (device == 0) or device i's
  // network namespace; the calling thread returns to its own namespace afterwards.
  int Socket(int device, int type) const {
    const std::string path =
        device == 0 ? Info("CLIENT_NETNS") : Info("DEV" + std::to_string(device) + "_NETNS");
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (target >= 0 && home >= 0 && setns(target, CLONE_NEWNET) == 0) {
      fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
      if (setns(home, CLONE_NEWNET) != 0) std::abort();  // never go on in the wrong namespace
    }
    if (target >= 0) close(target);
    if (home >= 0) close(home);
    return fd;
  }
  int ClientSocket(int type) const { return Socket(0, type); }

  // Runs f with the calling thread inside device i's (0: the client's) network
  // namespace, e.g. to call the module client there.
  template <typename F>
  bool InNetns(int device, F f) const {
    const std::string path =
        device == 0 ? Info("CLIENT_NETNS") : Info("DEV" + std::to_string(device) + "_NETNS");
    const int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool ok = false;
    if (target >= 0 && home >= 0 && setns(target, CLONE_NEWNET) == 0) {
      f();
      if (setns(home, CLONE_NEWNET) != 0) std::abort();
      ok = true;
    }
    if (target >= 0) close(target);
    if (home >= 0) close(home);
    return ok;
  }

  static std::string Script() { return Quote(DEVICE_SH); }

 private:
  std::string state_;
  bool up_ = false;
  std::map<std::string, std::string> info_;
};

// The fixture of a suite whose cases share `count` sandboxed devices, made once for
// the suite, and a scratch folder for the packages it makes.
template <int count = 1>
class SandboxSuite : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    box_ = new Sandbox;
    if (!box_->Up(count)) {
      delete box_;
      box_ = nullptr;
      return;
    }
    work_ = box_->State() + "/packages";
    Shell("mkdir -p " + Quote(work_));
  }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(nullptr, box_) << "device.sh up failed"; }

  static inline Sandbox *box_ = nullptr;
  static inline std::string work_;
};

}  // namespace device_test
