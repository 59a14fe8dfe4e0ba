/*
 * Test helpers for files, processes, sockets and captured output, built directly on POSIX calls.
 * ScratchDir, Child and StdoutCapture each hold one resource (a directory, a process id, a saved
 * descriptor) and give it back in their destructors. Child::Wait polls waitpid through the
 * header's WaitUntil, and clearing pid_ afterwards keeps Stop and the destructor from killing or
 * reaping twice. The socket helpers build on Loopback and SetTimeouts, so most descriptors they
 * return block with bounded send and receive times.
 */
#include "testenv/support/test_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

// The process environment, which posix_spawnp passes on so children inherit it.
extern char **environ;

namespace test_support {

// ---- Files ----------------------------------------------------------------------------

ScratchDir::ScratchDir(const std::string &prefix) {
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / (prefix + ".XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place; on failure path_ stays empty and the destructor
  // removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

ScratchDir::~ScratchDir() {
  if (path_.empty()) return;
  // Any value, even an empty one, keeps the directory.
  if (std::getenv("KEEP_SCRATCH") != nullptr) {
    std::fprintf(stderr, "scratch directory kept in %s\n", path_.c_str());
    return;
  }
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::uint8_t> ReadBytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

bool WriteFile(const std::string &path, std::string_view bytes, mode_t mode) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) return false;
  }
  return chmod(path.c_str(), mode) == 0;
}

bool WriteFile(const std::string &path, const std::vector<std::uint8_t> &bytes, mode_t mode) {
  return WriteFile(
      path, std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), mode);
}

bool Exists(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

long FileSize(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size) : -1;
}

std::vector<std::uint8_t> RandomBytes(std::size_t size, unsigned seed) {
  std::vector<std::uint8_t> bytes(size);
  std::mt19937 gen(seed);
  for (auto &b : bytes) b = static_cast<std::uint8_t>(gen());
  return bytes;
}

// ---- Process --------------------------------------------------------------------------

namespace {

int Entries(const char *dir) {
  int n = 0;
  if (DIR *d = opendir(dir)) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

}  // namespace

int TaskCount() {
  // The race detector starts a thread of its own with the first thread the process
  // creates; a baseline counted before that would miss it.
  static const bool primed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)primed;
  return Entries("/proc/self/task");
}

int FdCount() {
  // opendir holds a descriptor of its own while the entries are read, and it shows up in the list.
  return Entries("/proc/self/fd") - 1;  // the directory's own descriptor
}

// For example, it's becomes 'it'\''s': close the quote, an escaped quote, then reopen.
std::string Quote(const std::string &text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Shell(const std::string &command, int *status) {
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    if (status != nullptr) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n = 0;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  const int rc = pclose(pipe);
  // A command ended by a signal reports -1, the same as a failed popen.
  if (status != nullptr) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

Child::Child(const std::vector<std::string> &argv, const std::string &outFile) {
  // With no argv nothing is spawned and pid_ stays -1, so Wait and Stop do nothing.
  if (argv.empty()) return;
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!outFile.empty()) {
    // The file is opened on descriptor 1 first, and then 1 is duplicated onto 2, so both streams
    // share one file and one offset.
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
}

int Child::Wait(std::chrono::milliseconds patience) {
  if (pid_ <= 0) return -1;
  int status = 0;
  // WNOHANG keeps each poll from blocking; on timeout the child is still running and pid_ is kept
  // for Stop.
  const bool ended = WaitUntil([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, patience);
  if (!ended) return -1;
  pid_ = -1;
  // For example, a child killed by SIGKILL gives 128 + 9 = 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Child::Stop(int signal) {
  if (pid_ <= 0) return;
  kill(pid_, signal);
  // The blocking waitpid reaps the child so no zombie stays behind.
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

// ---- Sockets --------------------------------------------------------------------------

sockaddr_in Address(const char *ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int BoundLoopback(int type, int *port) {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = Loopback(0);
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one.
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int FreePort(int type) {
  int port = 0;
  close(BoundLoopback(type, &port));
  return port;
}

void SetTimeouts(int fd, std::chrono::milliseconds timeout) {
  const auto ms = timeout.count();
  // For example, 1500 ms becomes 1 s and 500000 µs.
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int ConnectTcp(int port, int rcvbuf) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // SO_RCVBUF only affects the advertised window when it is set before the connection is made.
  if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in a = Loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  SetTimeouts(fd, std::chrono::seconds(20));
  return fd;
}

int ConnectTcp(const sockaddr_in &to, std::chrono::milliseconds timeout) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  SetTimeouts(fd, timeout);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd, bool *closed) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // When the receive time-out passes, recv fails with EAGAIN, so *closed is false; a return of
      // 0 or a reset counts as closed.
      if (closed != nullptr) *closed = n == 0 || errno == ECONNRESET;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

int UdpSocket(const char *ip, std::chrono::milliseconds timeout) {
  int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = Address(ip, 0);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  const auto ms = timeout.count();
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return s;
}

bool ReceiveDatagram(int fd, std::string *bytes, std::chrono::milliseconds timeout,
                     sockaddr_in *from) {
  pollfd p{fd, POLLIN, 0};
  // poll returns 0 on timeout and -1 on error; only a ready descriptor goes on to recvfrom.
  if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  std::string buf(65536, '\0');
  sockaddr_in sender{};
  socklen_t len = sizeof sender;
  ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&sender), &len);
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  *bytes = std::move(buf);
  if (from != nullptr) *from = sender;
  return true;
}

bool ReceiveAddressed(int fd, AddressedDatagram *d) {
  // The buffer is larger than any UDP payload, so no datagram is cut short.
  char buf[70000], control[256];
  sockaddr_in from{};
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  const ssize_t n = recvmsg(fd, &m, 0);
  if (n < 0) return false;
  d->bytes.assign(buf, static_cast<size_t>(n));
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  d->from = text;
  d->fromPort = ntohs(from.sin_port);
  d->to.clear();
  // Only an IP_PKTINFO control message carries the destination address; without one, to stays
  // empty.
  for (cmsghdr *c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      // CMSG_DATA need not be aligned for in_pktinfo, so it is copied out instead of cast.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      inet_ntop(AF_INET, &info.ipi_addr, text, sizeof text);
      d->to = text;
    }
  }
  return true;
}

// ---- Standard streams -----------------------------------------------------------------

StdoutCapture::StdoutCapture() {
  // Flushing first sends text already buffered to the real standard output, not into the capture.
  std::fflush(stdout);
  saved_ = dup(STDOUT_FILENO);
  char path[] = "/tmp/stdout_capture_XXXXXX";
  file_ = mkstemp(path);
  // Unlinking at once leaves the file reachable only through file_, and it vanishes when file_ is
  // closed.
  unlink(path);
  dup2(file_, STDOUT_FILENO);
}

std::string StdoutCapture::Text() const {
  std::fflush(stdout);
  std::string text;
  char chunk[4096];
  off_t offset = 0;
  ssize_t n;
  // pread uses its own offset and leaves the file position that descriptor 1 shares untouched, so
  // printing can go on while Text reads.
  while ((n = pread(file_, chunk, sizeof(chunk), offset)) > 0) {
    text.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  return text;
}

std::string StdoutCapture::Finish() {
  std::string text = Text();
  Restore();
  return text;
}

void StdoutCapture::Restore() {
  // saved_ set to -1 makes a second call, such as the destructor after Finish, do nothing.
  if (saved_ < 0) return;
  // Buffered stdio text must reach the capture file before descriptor 1 is switched back.
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);
  close(saved_);
  close(file_);
  saved_ = -1;
}

Output CaptureBoth(void (*call)(void *), void *context) {
  std::fflush(stdout);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  call(context);
  // Flushing both C streams after the call moves text still buffered into the captured output.
  std::fflush(stdout);
  std::fflush(stderr);
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

}  // namespace test_support
