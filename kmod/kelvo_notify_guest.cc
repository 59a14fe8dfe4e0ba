// Runs inside the virtual machine with kelvo_notify loaded (see kelvo_notify_vm.sh) and
// talks to it through real netlink sockets of protocol 2 (NETLINK_USERSOCK):
//
//   kelvo_notify_guest relay            what every member of group 1 receives, for every
//                                       message length from 0 to 300 bytes
//   kelvo_notify_guest flood PROCS N    N messages from PROCS processes at once; the slab
//                                       caches may not grow over a second such round
//   kelvo_notify_guest flow FLAG        senders keep sending until the module is gone
//                                       (the script unloads it once FLAG exists)
//
// Prints "kelvo_notify_guest: <mode> PASS ..." and exits 0 when every check held,
// "kelvo_notify_guest: FAIL ..." and exits 1 otherwise.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kProtocol = NETLINK_USERSOCK;
constexpr unsigned kGroup = 1;
constexpr std::size_t kHeader = NLMSG_HDRLEN;
constexpr std::size_t kPayload = 256;
constexpr std::size_t kRelay = kHeader + kPayload;
// Waits are for a message that must come; a loaded host may make them slow.
constexpr int kWaitMs = 20000;

using Bytes = std::vector<std::uint8_t>;

struct Failure {
  std::string text;
};
#define CHECK(cond, ...)                                     \
  do {                                                       \
    if (!(cond)) {                                           \
      char what_[256];                                       \
      (void)std::snprintf(what_, sizeof what_, __VA_ARGS__); \
      throw Failure{std::string(#cond) + ": " + what_};      \
    }                                                        \
  } while (0)

class Socket {
 public:
  // join: the socket becomes a member of group 1 and so a receiver of every relay.
  // lossy: a socket that may fall behind; the kernel then drops relays for it without
  // reporting ENOBUFS.
  explicit Socket(bool join, bool lossy = false) {
    iFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, kProtocol);
    CHECK(iFd >= 0, "socket: %s", std::strerror(errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    CHECK(bind(iFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0, "bind: %s",
          std::strerror(errno));
    if (join) {
      unsigned group = kGroup;
      CHECK(setsockopt(iFd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) == 0,
            "join group 1: %s", std::strerror(errno));
    }
    if (lossy) {
      int on = 1;
      CHECK(setsockopt(iFd, SOL_NETLINK, NETLINK_NO_ENOBUFS, &on, sizeof on) == 0,
            "NETLINK_NO_ENOBUFS: %s", std::strerror(errno));
    }
  }
  Socket(const Socket &) = delete;
  Socket &operator=(const Socket &) = delete;
  ~Socket() { close(iFd); }

  // To the kernel (port id 0): the module's socket.
  ssize_t Send(std::span<const std::uint8_t> msg) const {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    return sendto(iFd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr *>(&to),
                  sizeof to);
  }

  void SendOrFail(std::span<const std::uint8_t> msg) const {
    ssize_t n = Send(msg);
    CHECK(n == static_cast<ssize_t>(msg.size()), "send of %zu bytes returned %zd: %s", msg.size(),
          n, n < 0 ? std::strerror(errno) : "short");
  }

  // One datagram; false when none arrives within wait_ms. The sender's address must
  // be the kernel's (port id 0) and the group 1.
  bool Receive(Bytes &out, int wait_ms) const {
    pollfd p{iFd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    CHECK(r >= 0, "poll: %s", std::strerror(errno));
    if (r == 0) return false;
    out.assign(4096, 0);
    sockaddr_nl from{};
    iovec iov{out.data(), out.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    ssize_t n = recvmsg(iFd, &mh, MSG_DONTWAIT);
    CHECK(n >= 0, "recvmsg: %s", std::strerror(errno));
    CHECK(!(mh.msg_flags & MSG_TRUNC), "a datagram longer than %zu bytes", out.size());
    CHECK(from.nl_pid == 0 && from.nl_groups == kGroup, "from port id %u, groups %#x", from.nl_pid,
          from.nl_groups);
    out.resize(static_cast<std::size_t>(n));
    return true;
  }

  int Fd() const { return iFd; }

 private:
  int iFd = -1;
};

// A message of `size` bytes: a netlink header when it fits (type, flags, sequence and
// port id the relay must not copy), then bytes that are never zero, so that a relayed
// zero can only come from the padding.
Bytes Message(std::size_t size, std::uint32_t seed) {
  Bytes m(size);
  std::uint32_t x = seed * 2654435761u + 7;
  for (auto &b : m) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x % 255 + 1);
  }
  if (size >= kHeader) {
    nlmsghdr h{};
    h.nlmsg_len = static_cast<std::uint32_t>(size);
    h.nlmsg_type = 0x1234;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    h.nlmsg_seq = seed;
    h.nlmsg_pid = 4242;
    std::memcpy(m.data(), &h, sizeof h);
  }
  return m;
}

// What every member of group 1 must receive for a message of at least 16 bytes.
Bytes Relay(std::span<const std::uint8_t> msg) {
  Bytes r(kRelay, 0);
  nlmsghdr h{};
  h.nlmsg_len = kRelay;
  std::memcpy(r.data(), &h, sizeof h);
  std::size_t n = std::min(msg.size() - kHeader, kPayload);
  std::copy_n(msg.begin() + kHeader, n, r.begin() + kHeader);
  return r;
}

std::string Describe(const Bytes &got, const Bytes &want) {
  if (got.size() != want.size()) return "length " + std::to_string(got.size());
  auto at = std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
  char text[96];
  (void)std::snprintf(text, sizeof text, "byte %td is %#x, not %#x", at, got[at], want[at]);
  return text;
}

void ExpectRelay(const Socket &s, const Bytes &want, const char *what, int listener) {
  Bytes got;
  CHECK(s.Receive(got, kWaitMs), "%s: listener %d received nothing", what, listener);
  CHECK(got == want, "%s: listener %d: %s", what, listener, Describe(got, want).c_str());
}

// Three members of group 1, the sender's own socket among them, and one socket that
// stays out of the group and must never see a relay.
int RunRelay() {
  Socket sender(true), second(true), third(true), outsider(false);
  const Socket *members[] = {&sender, &second, &third};
  auto expect_all = [&](const Bytes &want, const char *what) {
    for (int i = 0; i < 3; ++i) ExpectRelay(*members[i], want, what, i);
  };

  Bytes full = Message(kRelay, 1);
  sender.SendOrFail(full);
  expect_all(Relay(full), "272-byte message");

  // A message is followed by a full marker message: a listener's next datagram must
  // be the message's relay (or, below 16 bytes, the marker itself), so an extra or a
  // missing relay shows without waiting for silence. Longer lengths go first so that
  // freed kernel buffers hold stale bytes a short message could pick up.
  for (std::size_t size = 300;; --size) {
    Bytes msg = Message(size, static_cast<std::uint32_t>(1000 + size));
    Bytes marker = Message(kRelay, static_cast<std::uint32_t>(5000 + size));
    if (size == 0) {
      // Netlink itself refuses an empty message (ENODATA) before any module sees it.
      ssize_t n = sender.Send(msg);
      CHECK(n == 0 || (n < 0 && errno == ENODATA), "send of 0 bytes: %zd, %s", n,
            std::strerror(errno));
    } else {
      sender.SendOrFail(msg);
    }
    sender.SendOrFail(marker);
    char what[64];
    (void)std::snprintf(what, sizeof what, "%zu-byte message", size);
    if (size >= kHeader) expect_all(Relay(msg), what);
    (void)std::snprintf(what, sizeof what, "marker after the %zu-byte message", size);
    expect_all(Relay(marker), what);
    if (size == 0) break;
  }

  // The case the zero fill exists for, spelled out: 4 payload bytes and 252 zeros.
  Bytes big = Message(300, 77);
  sender.SendOrFail(big);
  expect_all(Relay(big), "300-byte message before the 20-byte one");
  Bytes small = Message(20, 78);
  sender.SendOrFail(small);
  for (int i = 0; i < 3; ++i) {
    Bytes got;
    CHECK(members[i]->Receive(got, kWaitMs), "20-byte message: listener %d received nothing", i);
    CHECK(
        got.size() == kRelay && std::equal(got.begin() + 16, got.begin() + 20, small.begin() + 16),
        "20-byte message: listener %d: payload differs", i);
    auto stale = std::find_if(got.begin() + 20, got.end(), [](std::uint8_t b) { return b; });
    CHECK(stale == got.end(), "20-byte message: listener %d: byte %td behind the message is %#x", i,
          stale - got.begin(), *stale);
  }

  Bytes none;
  CHECK(!outsider.Receive(none, 0), "a socket outside group 1 received %zu bytes", none.size());
  std::printf("kelvo_notify_guest: relay PASS (272 bytes to 3 members, lengths 0 to 300)\n");
  return 0;
}

// Active objects per slab cache: /proc/slabinfo, or SLUB's /sys/kernel/slab/*/objects
// on a kernel without it.
std::map<std::string, long> SlabCounts() {
  std::map<std::string, long> counts;
  std::ifstream info("/proc/slabinfo");
  std::string line;
  if (info) {
    std::getline(info, line);  // version
    std::getline(info, line);  // column names
    while (std::getline(info, line)) {
      std::istringstream in(line);
      std::string name;
      long active = 0;
      if (in >> name >> active) counts[name] = active;
    }
  } else if (DIR *dir = opendir("/sys/kernel/slab")) {
    while (dirent *e = readdir(dir)) {
      std::ifstream objects(std::string("/sys/kernel/slab/") + e->d_name + "/objects");
      long n = 0;
      if (objects >> n) counts[e->d_name] = n;
    }
    closedir(dir);
  }
  CHECK(!counts.empty(), "no slab counts in /proc/slabinfo or /sys/kernel/slab");
  return counts;
}

void ShrinkSlabs(const std::map<std::string, long> &caches) {
  for (const auto &[name, count] : caches) {
    std::ofstream shrink("/sys/kernel/slab/" + name + "/shrink");
    if (shrink) shrink << "1\n";
  }
}

// One round of `total` messages of every length from `procs` processes at once, each
// process's socket in group 1 without reading (its queue overflows and the kernel drops
// relays for it) while this process drains a member socket of its own.
void FloodRound(int procs, long total) {
  Socket drain(true, true);
  std::vector<pid_t> children;
  for (int p = 0; p < procs; ++p) {
    pid_t pid = fork();
    CHECK(pid >= 0, "fork: %s", std::strerror(errno));
    if (pid == 0) {
      int rc = 0;
      try {
        Socket s(true, true);
        for (long i = p; i < total; i += procs) {
          Bytes msg = Message(static_cast<std::size_t>(1 + i % 300), static_cast<std::uint32_t>(i));
          s.SendOrFail(msg);
        }
      } catch (const Failure &f) {
        std::printf("kelvo_notify_guest: FAIL flood process %d: %s\n", p, f.text.c_str());
        rc = 1;
      }
      std::fflush(stdout);
      _exit(rc);
    }
    children.push_back(pid);
  }
  long received = 0;
  int failed = 0;
  std::size_t running = children.size();
  Bytes got;
  while (running) {
    while (drain.Receive(got, 10)) {
      CHECK(got.size() == kRelay && got[0] == kRelay % 256 && got[1] == kRelay / 256 &&
                std::all_of(got.begin() + 2, got.begin() + kHeader,
                            [](std::uint8_t b) { return b == 0; }),
            "flood: a malformed relay (%s)", Describe(got, Bytes(kRelay)).c_str());
      ++received;
    }
    for (auto &pid : children) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        pid = -1;
        --running;
      }
    }
  }
  CHECK(failed == 0, "%d of %d flood processes failed", failed, procs);
  CHECK(received > 0, "the drain socket received no relay");
  std::printf("kelvo_notify_guest: %ld messages from %d processes, %ld relays drained\n", total,
              procs, received);
}

int RunFlood(int procs, long total) {
  CHECK(procs > 0 && total > 0, "flood needs a process count and a message count");
  // The first round lets every cache grow to its working size; the second must then
  // leave them as it found them. A leak of one object per message would add `total`.
  FloodRound(procs, total);
  auto caches = SlabCounts();
  ShrinkSlabs(caches);
  auto before = SlabCounts();
  FloodRound(procs, total);
  ShrinkSlabs(caches);
  auto after = SlabCounts();
  const long slack = std::max(total / 20, 64L);
  std::string grown, largest = "none";
  long most = 0;
  for (const auto &[name, count] : after) {
    long growth = count - before[name];
    if (growth > slack) grown += " " + name + " +" + std::to_string(growth);
    if (growth > most) most = growth, largest = name;
  }
  CHECK(grown.empty(), "slab caches grew by more than %ld objects:%s", slack, grown.c_str());
  std::printf("kelvo_notify_guest: flood PASS (largest slab growth %ld objects, %s)\n", most,
              largest.c_str());
  return 0;
}

// Two processes send without pause until the module's socket is gone (ECONNREFUSED);
// FLAG appears once relays are seen flowing, and the script then unloads the module.
int RunFlow(const char *flag) {
  constexpr int kSenders = 2;
  constexpr long kBound = 2000000;  // a module that never goes fails, not hangs
  Socket drain(true, true);
  std::vector<pid_t> children;
  for (int p = 0; p < kSenders; ++p) {
    pid_t pid = fork();
    CHECK(pid >= 0, "fork: %s", std::strerror(errno));
    if (pid == 0) {
      int rc = 1;
      try {
        Socket s(true, true);
        long i = 0;
        for (; i < kBound; ++i) {
          Bytes msg =
              Message(static_cast<std::size_t>(16 + i % 285), static_cast<std::uint32_t>(i));
          ssize_t n = s.Send(msg);
          if (n < 0 && errno == ECONNREFUSED) break;
          CHECK(n == static_cast<ssize_t>(msg.size()), "send %ld returned %zd: %s", i, n,
                n < 0 ? std::strerror(errno) : "short");
        }
        CHECK(i < kBound, "still accepted after %ld messages", kBound);
        std::printf("kelvo_notify_guest: flow sender %d: %ld messages, then refused\n", p, i);
        rc = 0;
      } catch (const Failure &f) {
        std::printf("kelvo_notify_guest: FAIL flow sender %d: %s\n", p, f.text.c_str());
      }
      std::fflush(stdout);
      _exit(rc);
    }
    children.push_back(pid);
  }
  long received = 0;
  int failed = 0;
  std::size_t running = children.size();
  bool flagged = false;
  Bytes got;
  while (running) {
    if (drain.Receive(got, 10)) ++received;
    if (!flagged && received >= 100) {
      int fd = open(flag, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      CHECK(fd >= 0, "create %s: %s", flag, std::strerror(errno));
      close(fd);
      flagged = true;
    }
    for (auto &pid : children) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        pid = -1;
        --running;
      }
    }
  }
  CHECK(flagged, "only %ld relays before the module went", received);
  CHECK(failed == 0, "%d of %d senders failed", failed, kSenders);
  std::printf("kelvo_notify_guest: flow PASS (%ld relays drained before the unload)\n", received);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "relay" && argc == 2) return RunRelay();
    if (mode == "flood" && argc == 4) return RunFlood(std::atoi(argv[2]), std::atol(argv[3]));
    if (mode == "flow" && argc == 3) return RunFlow(argv[2]);
    std::fprintf(stderr, "usage: %s relay | flood PROCS N | flow FLAG\n", argv[0]);
    return 2;
  } catch (const Failure &f) {
    std::printf("kelvo_notify_guest: FAIL %.*s: %s\n", static_cast<int>(mode.size()), mode.data(),
                f.text.c_str());
    return 1;
  }
}
