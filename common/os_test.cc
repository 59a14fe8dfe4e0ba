// OS helpers that need no private namespace: address texts, socket addresses on
// loopback, the executable's name, directory creation, the instance lock and the
// logged wrappers. Interface values of a configured "eth0" are proven in
// testenv/netinfo.
#include "common/os.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/base.h"
#include "common/log.h"
#include "testenv/support/test_support.h"

namespace common_test {
namespace {

using testing::HasSubstr;

// Checks the OS helpers against the real kernel: loopback TCP sockets, the loopback interface,
// /proc, scratch directories and a forked second process for the instance lock. Before each test
// the fixture installs a debug-level default logger, so the logged wrappers have a target. Log
// lines and the lock message reach standard output, which tests capture and search. Each fixture
// test works under its own scratch directory, reached through dir_, while the plain TEST cases
// need neither.
class OsTest : public testing::Test {
 protected:
  void SetUp() override {
    Logger *logger = nullptr;
    ASSERT_EQ(Common_Log_Create(&logger, "ostest", kLogDebug), 0);
    Common_Log_SetDefault(logger);
    ASSERT_FALSE(scratch_.path().empty());
  }
  static bool IsDir(const std::string &path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  }
  test_support::ScratchDir scratch_{"ostest"};
  // dir_ binds to scratch_'s path, so it must stay declared after scratch_; members are
  // initialized in declaration order.
  const std::string &dir_ = scratch_.path();
};

TEST(IsIpAddress, Table) {
  struct Case {
    const char *text;
    int version;
    int valid;
  };
  // Version 0 asks for IPv4 and any other number for IPv6, so 7 checks an IPv6 text. inet_pton
  // rejects an octet above 255, a three-part quad and a trailing space.
  const Case cases[] = {
      {"192.168.1.1", 0, 1}, {"192.168.1.300", 0, 0}, {"0.0.0.0", 0, 1},
      {"1.2.3", 0, 0},       {"::1", 1, 1},           {"::1", 0, 0},
      {"192.168.1.1", 1, 0}, {"fe80::1:2", 7, 1},     {"", 0, 0},
      {nullptr, 0, 0},       {nullptr, 1, 0},         {"1.2.3.4 ", 0, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Common_IsIpAddress(c.text, c.version), c.valid)
        << (c.text ? c.text : "(null)") << " version " << c.version;
  }
}

// A connected loopback pair: listener, client and accepted socket.
struct LoopbackPair {
  int listener = -1, client = -1, server = -1;
  int port = 0;
  explicit LoopbackPair(int family) {
    listener = socket(family, SOCK_STREAM, 0);
    // Zeroed storage leaves port 0, so bind picks a free port, which getsockname reads back into
    // port.
    sockaddr_storage storage{};
    socklen_t length;
    if (family == AF_INET) {
      auto *in = reinterpret_cast<sockaddr_in *>(&storage);
      in->sin_family = AF_INET;
      in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof(*in);
    } else {
      auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
      in6->sin6_family = AF_INET6;
      in6->sin6_addr = in6addr_loopback;
      length = sizeof(*in6);
    }
    auto *address = reinterpret_cast<sockaddr *>(&storage);
    // Any failure leaves the remaining descriptors at -1; the test then sees server < 0, and the
    // destructor closes only what was opened.
    if (bind(listener, address, length) != 0 || listen(listener, 1) != 0) return;
    getsockname(listener, address, &length);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in *>(&storage)->sin_port
                                   : reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port);
    client = socket(family, SOCK_STREAM, 0);
    if (connect(client, address, length) != 0) return;
    // connect has completed against the listen backlog of 1, so accept returns at once.
    server = accept(listener, nullptr, nullptr);
  }
  ~LoopbackPair() {
    for (int fd : {listener, client, server}) {
      if (fd >= 0) close(fd);
    }
  }
};

TEST_F(OsTest, LocalAndRemoteAddressOfLoopbackSockets) {
  struct Case {
    int family;
    const char *text;
    int v6;
  };
  for (const Case &c : {Case{AF_INET, "127.0.0.1", 0}, Case{AF_INET6, "::1", 1}}) {
    LoopbackPair pair(c.family);
    if (c.family == AF_INET6 && pair.server < 0) continue;  // no IPv6 loopback here
    ASSERT_GE(pair.server, 0);
    char *local = nullptr;
    char *remote = nullptr;
    int localPort = -1, remotePort = -1, v6 = -1, remoteV6 = -1;
    // An accepted socket shares the listener's local address and port, so localPort must equal the
    // listening port.
    ASSERT_EQ(Common_GetLocalIP(pair.server, &local, &localPort, &v6), 0);
    ASSERT_EQ(Common_GetRemoteIP(pair.client, &remote, &remotePort, &remoteV6), 0);
    EXPECT_STREQ(local, c.text);
    EXPECT_STREQ(remote, c.text);
    EXPECT_EQ(localPort, pair.port);
    EXPECT_EQ(remotePort, pair.port);  // the client's peer is the listening port
    EXPECT_EQ(v6, c.v6);
    EXPECT_EQ(remoteV6, c.v6);
    COMMON_FREE(local);
    COMMON_FREE(remote);
    int port = -1;
    // The client's port is chosen by the kernel, so only its being positive is checked; null
    // address and isV6 show that those outputs are optional.
    EXPECT_EQ(Common_GetLocalIP(pair.client, nullptr, &port, nullptr), 0);
    EXPECT_GT(port, 0);
  }
  int unconnected = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  EXPECT_EQ(Common_GetRemoteIP(unconnected, nullptr, &port, nullptr), -1);
  close(unconnected);
  EXPECT_EQ(Common_GetLocalIP(-1, nullptr, &port, nullptr), -1);
}

TEST_F(OsTest, LoopbackInterfaceValues) {
  char *address = nullptr, *netmask = nullptr, *mac = nullptr;
  // gateway is null, so "ip route" is not run; the loopback interface has a zero hardware address.
  ASSERT_EQ(Common_GetLocalNetInfo("lo", 0, &address, &netmask, nullptr, &mac), 0);
  EXPECT_STREQ(address, "127.0.0.1");
  EXPECT_STREQ(netmask, "255.0.0.0");
  EXPECT_STREQ(mac, "00:00:00:00:00:00");
  COMMON_FREE(address);
  COMMON_FREE(netmask);
  COMMON_FREE(mac);

  char *missing = nullptr;
  // One pointer serves as both address and netmask. The failed address query is skipped, then the
  // netmask query fails and returns -1, so nothing is ever stored.
  EXPECT_EQ(Common_GetLocalNetInfo("nosuchif0", 0, &missing, &missing, nullptr, nullptr), -1);
  EXPECT_EQ(missing, nullptr);
}

TEST(GetExeName, NameOfThisProgramCutToTheBuffer) {
  char buffer[64] = "untouched";
  ASSERT_EQ(Common_GetExeName(buffer, sizeof(buffer)), buffer);
  EXPECT_STREQ(buffer, "common_test");
  char small[5];
  ASSERT_EQ(Common_GetExeName(small, sizeof(small)), small);
  EXPECT_STREQ(small, "com");  // size minus 2 characters
  EXPECT_EQ(Common_GetExeName(nullptr, 10), nullptr);
  char kept[8] = "kept";
  // Size 0 is refused before readlink, and the buffer keeps its text.
  EXPECT_EQ(Common_GetExeName(kept, 0), nullptr);
  EXPECT_STREQ(kept, "kept");
}

TEST_F(OsTest, MakeDirsCreatesEveryLevel) {
  ASSERT_EQ(Common_MakeDirs((dir_ + "/a/b\\c/d").c_str()), 0);
  EXPECT_TRUE(IsDir(dir_ + "/a/b/c/d"));
  ASSERT_EQ(Common_MakeDirs((dir_ + "/a//e/").c_str()), 0);  // existing levels, doubled slash
  EXPECT_TRUE(IsDir(dir_ + "/a/e"));

  const std::string file = dir_ + "/file";
  ASSERT_EQ(close(open(file.c_str(), O_CREAT | O_WRONLY, 0644)), 0);
  // The existing file passes as EEXIST. The mkdir below it then fails because a file is not a
  // directory, so -1 is returned.
  EXPECT_EQ(Common_MakeDirs((file + "/sub").c_str()), -1);
  EXPECT_EQ(Common_MakeDirs(nullptr), -1);

  std::string longest = dir_ + "/";
  // The path is padded with x to exactly 258 characters, the longest accepted; one more character
  // is refused with ENAMETOOLONG before anything is created.
  longest.append(258 - longest.size(), 'x');
  EXPECT_EQ(Common_MakeDirs(longest.c_str()), 0);
  EXPECT_TRUE(IsDir(longest));
  EXPECT_EQ(Common_MakeDirs((longest + "y").c_str()), -1);
}

// A second process of the same executable is refused while the first holds the lock.
TEST(InstanceLock, HeldByOneProcessRefusedToAnother) {
  // ready carries the child's result to the parent; release holds the child until the parent
  // closes its write end.
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    // Each side closes the ends it does not use, so the parent's release[1] is the last writer and
    // its close gives the child end of file.
    close(ready[0]);
    close(release[1]);
    const char taken = Common_InstanceLock() == 0 ? 'y' : 'n';
    // _exit leaves without running exit handlers or flushing stdio buffers copied from the parent.
    if (write(ready[1], &taken, 1) != 1) _exit(2);
    char byte;
    while (read(release[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  EXPECT_EQ(taken, 'y');

  testing::internal::CaptureStdout();
  // Record locks belong to a process, so the child's lock makes the parent's F_SETLK fail,
  // although both run the same executable.
  EXPECT_EQ(Common_InstanceLock(), 1);
  EXPECT_THAT(testing::internal::GetCapturedStdout(),
              HasSubstr("/tmp/modules/instances/common_test.run already locked, error: "));

  // End of file on release lets the child exit, and its lock goes with it.
  close(release[1]);
  int status = 0;
  ASSERT_EQ(waitpid(holder, &status, 0), holder);
  // waitpid makes sure the holder is gone before the parent tries; the parent then keeps the lock
  // for the rest of the run.
  EXPECT_EQ(Common_InstanceLock(), 0);  // free again once the holder has gone
  close(ready[0]);
}

TEST_F(OsTest, WrappersRefuseAndLogFailures) {
  testing::internal::CaptureStdout();
  EXPECT_EQ(Common_Socket_Close(1), -1);
  EXPECT_EQ(Common_File_Close(0), -1);
  EXPECT_EQ(Common_File_Open((dir_ + "/missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(Common_File_fOpen(nullptr, "r"), nullptr);
  EXPECT_EQ(Common_File_fClose(nullptr), -1);
  // Descriptor 1000 is taken to be unopened: EBADF is logged and, not being EINTR, ends the retry
  // loop with -1.
  EXPECT_EQ(Common_File_Lock(1000, kCommonFileWriteLock, SEEK_SET, 0, 0), -1);  // not open
  // Type 7 maps to no lock type and returns -1 before fcntl.
  EXPECT_EQ(Common_File_Lock(1000, 7, SEEK_SET, 0, 0), -1);
  const std::string log = testing::internal::GetCapturedStdout();
  EXPECT_THAT(log, HasSubstr("Common_Socket_Close/"));
  EXPECT_THAT(log, HasSubstr("socket fd < 2"));
  EXPECT_THAT(log, HasSubstr("Common_File_Close/"));
  EXPECT_THAT(log, HasSubstr("/missing, flags = 0x0, mode = 0x0 fail! No such file"));
  EXPECT_THAT(log, HasSubstr("param error"));
  EXPECT_THAT(log, HasSubstr("lock failed Bad file descriptor"));
  // Standard output survived the refused close.
  EXPECT_EQ(fcntl(1, F_GETFD), 0);
}

TEST_F(OsTest, ValidityFollowsTheDescriptorTable) {
  const std::string path = dir_ + "/f";
  FILE *stream = Common_File_fOpen(path.c_str(), "w+");
  ASSERT_NE(stream, nullptr);
  const int fd = fileno(stream);
  EXPECT_EQ(Common_File_fIsValid(stream), 1);
  EXPECT_EQ(Common_File_IsValid(fd), 1);
  // A zero length locks and then unlocks the whole file.
  EXPECT_EQ(Common_File_Lock(fd, kCommonFileWriteLock, SEEK_SET, 0, 0), 0);
  EXPECT_EQ(Common_File_Lock(fd, kCommonFileUnlock, SEEK_SET, 0, 0), 0);
  EXPECT_EQ(Common_File_fWrite("abc", 1, 3, stream), 3u);
  EXPECT_EQ(Common_File_fClose(stream), 0);
  EXPECT_EQ(Common_File_IsValid(fd), 0);
  EXPECT_EQ(Common_Socket_IsValid(1), 0);  // standard descriptors never count
  EXPECT_EQ(Common_File_Exist(path.c_str()), 1);
  EXPECT_EQ(Common_File_Exist((path + "x").c_str()), 0);
  EXPECT_EQ(Common_File_Exist(nullptr), 0);

  const int sock = Common_Socket_Open(AF_INET, SOCK_DGRAM, 0);
  // At least 2, since a lower descriptor would be refused by Common_Socket_Close.
  ASSERT_GE(sock, 2);
  EXPECT_EQ(Common_Socket_IsValid(sock), 1);
  EXPECT_EQ(Common_Socket_Close(sock), 0);
  EXPECT_EQ(Common_Socket_IsValid(sock), 0);
}

// Children started by the command service must not inherit what the service opened.
TEST_F(OsTest, OpenedDescriptorsCloseOnExec) {
  const std::string path = dir_ + "/cloexec";
  FILE *stream = Common_File_fOpen(path.c_str(), "w+");
  ASSERT_NE(stream, nullptr);
  const int fd = Common_File_Open(path.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  const int sock = Common_Socket_Open(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sock, 0);
  // FD_CLOEXEC must be set on the stream's descriptor, the raw file and the socket alike.
  for (int d : {fileno(stream), fd, sock}) EXPECT_NE(fcntl(d, F_GETFD) & FD_CLOEXEC, 0) << d;
  EXPECT_EQ(Common_Socket_Close(sock), 0);
  EXPECT_EQ(Common_File_Close(fd), 0);
  EXPECT_EQ(Common_File_fClose(stream), 0);
}

}  // namespace
}  // namespace common_test
