// The shared helpers where a fault would hide other tests' faults: a wait that gives
// up too early or never, a scratch directory left behind, a child not ended.
#include "testenv/support/test_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace test_support_test {
namespace {

using namespace test_support;

// The scratch directory and every file in it must be gone once the object leaves scope, so path is
// kept outside the block for the checks that follow it.
TEST(ScratchDir, HoldsFilesAndGoesWithThem) {
  std::string path;
  {
    ScratchDir dir("support_test");
    path = dir.path();
    ASSERT_FALSE(path.empty());
    // The string is built with an explicit length of 3 around a zero byte, so the round trip shows
    // that writing and reading do not stop at the zero.
    ASSERT_TRUE(WriteFile(dir / "a.bin", std::string("x\0y", 3)));
    EXPECT_EQ(ReadFile(dir / "a.bin"), std::string("x\0y", 3));
    EXPECT_EQ(FileSize(dir / "a.bin"), 3);
    // The test requires RandomBytes to give the same 1000 bytes for the same seed (7) and
    // different bytes for another seed (8), so the comparison on the next line tests real
    // contents.
    ASSERT_TRUE(WriteFile(dir / "b.bin", RandomBytes(1000, 7), 0600));
    EXPECT_EQ(ReadBytes(dir / "b.bin"), RandomBytes(1000, 7));
    EXPECT_NE(RandomBytes(1000, 7), RandomBytes(1000, 8));
  }
  // After the directory goes, a missing file reports size -1 and reads as an empty string rather
  // than failing.
  EXPECT_FALSE(Exists(path));
  EXPECT_EQ(FileSize(path + "/a.bin"), -1);
  EXPECT_EQ(ReadFile(path + "/a.bin"), "");
}

TEST(WaitUntil, SeesAConditionThatComesTrueAndGivesUpOnOneThatDoesNot) {
  int calls = 0;
  // The condition counts its calls and turns true on the fifth, so WaitUntil must keep asking
  // until then; the 60 s limit is only an upper bound here.
  EXPECT_TRUE(WaitUntil([&] { return ++calls == 5; }, std::chrono::seconds(60)));
  EXPECT_EQ(calls, 5);
  calls = 0;
  // calls only counts up from 0, so this condition is never true and WaitUntil must return false
  // once the 50 ms have passed.
  EXPECT_FALSE(WaitUntil([&] { return ++calls < 0; }, std::chrono::milliseconds(50)));
  EXPECT_GE(calls, 2);  // asked again after the first pause, not given up at once
}

TEST(Child, ExitStatusSignalAndStop) {
  struct Case {
    std::vector<std::string> argv;
    int status;
  };
  // Wait reports a plain exit code as it stands and a death by signal as 128 plus the signal
  // number, e.g. 128 + 15 = 143 for SIGTERM.
  const Case cases[] = {
      {{"sh", "-c", "exit 0"}, 0},
      {{"sh", "-c", "exit 7"}, 7},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
  };
  for (const Case &c : cases) {
    Child child(c.argv);
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.Wait(std::chrono::seconds(120)), c.status) << c.argv.back();
    // After Wait has collected the process, pid() reads -1.
    EXPECT_EQ(child.pid(), -1);
  }
  Child sleeper({"sleep", "1000"});
  const pid_t pid = sleeper.pid();
  ASSERT_GT(pid, 0);
  // A 20 ms wait on a 1000 s sleep times out and returns -1 while the process is left running.
  EXPECT_EQ(sleeper.Wait(std::chrono::milliseconds(20)), -1);  // still running
  sleeper.Stop();
  EXPECT_EQ(sleeper.pid(), -1);
  // Signal 0 only tests whether the pid exists, and an ended but uncollected process would still
  // answer, so failure here shows Stop both ended and reaped it.
  EXPECT_NE(kill(pid, 0), 0);  // ended and collected
}

TEST(Child, OutputGoesToTheFile) {
  ScratchDir dir("support_test");
  // Standard output and standard error of the child go to the one log file, in the order written.
  Child child({"sh", "-c", "echo out; echo err >&2"}, dir / "log");
  ASSERT_EQ(child.Wait(std::chrono::seconds(120)), 0);
  EXPECT_EQ(ReadFile(dir / "log"), "out\nerr\n");
}

TEST(Shell, OutputAndStatus) {
  int status = -1;
  // Quote has to carry the single quote in "it's" through the shell; the exit code 3 lands in
  // status while the returned string holds only the printed text.
  EXPECT_EQ(Shell("printf %s " + Quote("it's") + "; exit 3", &status), "it's");
  EXPECT_EQ(status, 3);
}

TEST(Sockets, LoopbackExchangeToTheEnd) {
  int port = 0;
  // port starts at 0 and the client connects to whatever port BoundLoopback writes back into it.
  const int listener = BoundLoopback(SOCK_STREAM, &port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(listen(listener, 1), 0);
  const int client = ConnectTcp(port);
  ASSERT_GE(client, 0);
  const int server = accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  const std::string big(300000, 'b');
  ASSERT_TRUE(SendAll(client, big));
  // Closing only the client's write half gives the server end of stream, so ReadToEnd returns and
  // sets closed.
  shutdown(client, SHUT_WR);
  bool closed = false;
  EXPECT_EQ(ReadToEnd(server, &closed), big);
  EXPECT_TRUE(closed);
  // A peer that stays silent ends the read at the time-out, not as a close.
  SetTimeouts(client, std::chrono::milliseconds(50));
  EXPECT_EQ(ReadToEnd(client, &closed), "");
  // closed stays false, telling a time-out apart from the peer closing.
  EXPECT_FALSE(closed);
  for (const int fd : {server, client, listener}) close(fd);
}

TEST(Sockets, DatagramWithinTheTimeOut) {
  const int a = UdpSocket("127.0.0.1", std::chrono::seconds(20));
  const int b = UdpSocket("127.0.0.1", std::chrono::seconds(20));
  sockaddr_in at{};
  socklen_t len = sizeof at;
  ASSERT_EQ(getsockname(b, reinterpret_cast<sockaddr *>(&at), &len), 0);
  std::string bytes;
  // Nothing has been sent yet, so a 10 ms receive must come back false.
  EXPECT_FALSE(ReceiveDatagram(b, &bytes, std::chrono::milliseconds(10)));
  ASSERT_EQ(sendto(a, "ping", 4, 0, reinterpret_cast<sockaddr *>(&at), sizeof at), 4);
  sockaddr_in from{};
  ASSERT_TRUE(ReceiveDatagram(b, &bytes, std::chrono::seconds(20), &from));
  EXPECT_EQ(bytes, "ping");
  sockaddr_in self{};
  len = sizeof self;
  getsockname(a, reinterpret_cast<sockaddr *>(&self), &len);
  // from holds the sender's address; its port matching a's own shows the datagram came from a.
  EXPECT_EQ(from.sin_port, self.sin_port);
  close(a);
  close(b);
}

// Text returns what has been captured so far without ending the capture; Finish returns all of it.
TEST(StdoutCapture, SeesWhatIsPrintedUntilFinished) {
  StdoutCapture capture;
  std::printf("one ");
  EXPECT_EQ(capture.Text(), "one ");
  std::printf("two");
  EXPECT_EQ(capture.Finish(), "one two");
  // Capture runs the function and returns its standard output and standard error separately.
  const Output both = Capture([] {
    std::printf("to out");
    std::fprintf(stderr, "to err");
  });
  EXPECT_EQ(both.out, "to out");
  EXPECT_EQ(both.err, "to err");
}

}  // namespace
}  // namespace test_support_test
