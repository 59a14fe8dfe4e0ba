// Helpers every test program shares: scratch directories, whole files, waiting for a
// condition with a deadline, loopback ports and sockets, child processes, and the
// standard streams caught.
//
//   test_support::ScratchDir dir;                  // removed with everything in it
//   test_support::WriteFile(dir / "a.txt", "text");
//   ASSERT_TRUE(test_support::WaitUntil([&] { return Ready(); }, std::chrono::seconds(20)));
//   int port = test_support::FreePort(SOCK_STREAM);
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace test_support {

// ---- Files ----------------------------------------------------------------------------

// A fresh directory under the temporary directory, removed with everything in it when
// the object goes (kept when KEEP_SCRATCH is set, for a look after a failure).
class ScratchDir {
 public:
  explicit ScratchDir(const std::string &prefix = "test");
  ~ScratchDir();
  ScratchDir(const ScratchDir &) = delete;
  ScratchDir &operator=(const ScratchDir &) = delete;

  // Empty when the directory could not be made.
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string &path);
std::vector<std::uint8_t> ReadBytes(const std::string &path);
// Replaces the file with bytes and gives it mode; false when any step failed.
bool WriteFile(const std::string &path, std::string_view bytes, mode_t mode = 0644);
bool WriteFile(const std::string &path, const std::vector<std::uint8_t> &bytes, mode_t mode = 0644);
bool Exists(const std::string &path);
// The size in bytes, or -1 when there is no such file.
long FileSize(const std::string &path);

// Bytes of a seeded generator: the same seed gives the same bytes on every machine.
std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed);

// ---- Waiting --------------------------------------------------------------------------

// Calls done() until it holds or patience has passed; true when it held. The pause
// between calls grows from 1 ms to 100 ms, so that a quick condition is seen at once
// and a costly one (a shell command, a request) is not asked hundreds of times.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  std::chrono::milliseconds pause(1);
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

// ---- Process --------------------------------------------------------------------------

// Threads of this process, and its open descriptors (the count's own not counted).
int TaskCount();
int FdCount();

// The text as one word for /bin/sh.
std::string Quote(const std::string &text);

// Runs a shell command: its standard output (standard error goes to the test's), the
// exit status in *status when given (-1 when it did not exit).
std::string Shell(const std::string &command, int *status = nullptr);

// A child program started from argv (found on the PATH), ended by its id (SIGKILL)
// when the object goes unless it was waited for. With outFile its standard output and
// error go to that file.
class Child {
 public:
  explicit Child(const std::vector<std::string> &argv, const std::string &outFile = "");
  ~Child() { Stop(); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  // -1 when it could not be started or has been collected.
  pid_t pid() const { return pid_; }
  // The exit status (128 + signal when a signal ended it), or -1 when it did not end
  // within patience (it is still running then).
  int Wait(std::chrono::milliseconds patience);
  // Ends it with signal (by its id) and collects it.
  void Stop(int signal = 9);

 private:
  pid_t pid_ = -1;
};

// ---- Sockets --------------------------------------------------------------------------

// The address ip (dotted quad) with the given port; Loopback is 127.0.0.1.
sockaddr_in Address(const char *ip, int port);
sockaddr_in Loopback(int port);

// A socket of the given type bound to a free loopback port; the port goes to *port.
int BoundLoopback(int type, int *port);
// A port that was free a moment ago (bound at port 0, then released).
int FreePort(int type = SOCK_STREAM);

// Receive and send time-outs of a blocking socket.
void SetTimeouts(int fd, std::chrono::milliseconds timeout);

// A TCP connection to the loopback port (or to) with 20 s time-outs, -1 on failure;
// rcvbuf > 0 makes its receive buffer that small before it connects.
int ConnectTcp(int port, int rcvbuf = 0);
int ConnectTcp(const sockaddr_in &to, std::chrono::milliseconds timeout);

// Sends every byte; false when the peer went away first.
bool SendAll(int fd, std::string_view bytes);
// Everything until the peer closes or the receive time-out passes; *closed tells
// which (a reset from a peer that closed on unread bytes counts as closed).
std::string ReadToEnd(int fd, bool *closed = nullptr);

// A UDP socket bound to ip, port 0, with a receive time-out.
int UdpSocket(const char *ip, std::chrono::milliseconds timeout);
// The next datagram within timeout (and its sender in *from when given).
bool ReceiveDatagram(int fd, std::string *bytes, std::chrono::milliseconds timeout,
                     sockaddr_in *from = nullptr);

// A datagram with the address and port it came from and the address it was sent to
// (a broadcast shows as 255.255.255.255; `to` stays empty unless the socket has
// IP_PKTINFO on).
struct AddressedDatagram {
  std::string bytes;
  std::string from;
  int fromPort = 0;
  std::string to;
};
// The next datagram, waiting as long as the socket's own receive time-out allows.
bool ReceiveAddressed(int fd, AddressedDatagram *d);

// ---- Standard streams -----------------------------------------------------------------

// Standard output redirected into an unlinked temporary file for the capture's life;
// it sees what threads print meanwhile too.
class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture() { Restore(); }
  StdoutCapture(const StdoutCapture &) = delete;
  StdoutCapture &operator=(const StdoutCapture &) = delete;

  // What was written so far; may be called while other threads still print.
  std::string Text() const;
  // What was written, with standard output given back before the capture ends.
  std::string Finish();

 private:
  void Restore();
  int saved_ = -1;
  int file_ = -1;
};

// Standard output and error of a call, with the C streams flushed into them.
struct Output {
  std::string out;
  std::string err;
};
Output CaptureBoth(void (*call)(void *), void *context);
template <typename F>
Output Capture(F &&call) {
  using Call = std::remove_reference_t<F>;
  return CaptureBoth([](void *f) { (*static_cast<Call *>(f))(); }, &call);
}

}  // namespace test_support
