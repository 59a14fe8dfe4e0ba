#include <gtest/gtest.h>

#include "tools/updatectl/test_util.h"
#include "tools/updatectl/tftp.h"

namespace updatectl {
namespace {

using namespace updatectl_test;

// The server refuses any request whose filename differs from this by even one byte.
constexpr char kName[] = "update-1234.pkg";

class TftpServerTest : public ::testing::Test {
 protected:
  // Serves a file of the given bytes to the given peer on 127.0.0.1.
  void Serve(const std::vector<std::uint8_t> &bytes, const char *peer = "127.0.0.1",
             int timeoutMs = 200, int retries = 3) {
    // The file is written before Start, because Start opens it and fixes its size from fstat.
    WriteFile(dir_ / "pkg", bytes);
    TftpServer::Config config;
    config.bindAddr = Ip("127.0.0.1");
    config.path = dir_ / "pkg";
    config.name = kName;
    config.timeoutMs = timeoutMs;
    config.retries = retries;
    std::string error;
    ASSERT_EQ(server_.Start(config, &error), 0) << error;
    // Allow comes after Start because Allow copies the file size that Start has just read;
    // stats.size then equals the file length.
    server_.Allow(Ip(peer));
  }

  // busybox tftp fetching kName (with -b blockSize when given) into dir/out.
  int BusyboxGet(int blockSize = 0) {
    // -g fetches, -l names the local output file and -r names the remote file; the server and port
    // go last.
    std::vector<std::string> argv = {"busybox", "tftp", "-g", "-l", dir_ / "out", "-r", kName};
    if (blockSize > 0) {
      argv.push_back("-b");
      argv.push_back(std::to_string(blockSize));
    }
    argv.push_back("127.0.0.1");
    argv.push_back(std::to_string(server_.Port()));
    Child child(argv, dir_ / "busybox.log");
    // Returns the child's exit status. The long wait covers the 32 MiB lock-step download of
    // 512-byte blocks.
    return child.Wait(std::chrono::seconds(300));
  }

  // Members are destroyed in reverse order, so server_ stops before the scratch directory and its
  // file go away.
  ScratchDir dir_;
  TftpServer server_;
};

struct DownloadCase {
  std::size_t size;
  int blockSize;  // 0: busybox's default, no option
};

class TftpDownloadTest : public TftpServerTest,
                         public ::testing::WithParamInterface<DownloadCase> {};

// busybox can exit before the serving thread handles its last ACK, so the test waits for the
// transfer to stop being active before it checks the figures.
TEST_P(TftpDownloadTest, BusyboxGetsTheSameBytes) {
  const auto bytes = RandomBytes(GetParam().size, 7);
  Serve(bytes);
  ASSERT_EQ(BusyboxGet(GetParam().blockSize), 0) << ReadBytes(dir_ / "busybox.log").size();
  EXPECT_TRUE(ReadBytes(dir_ / "out") == bytes);
  ASSERT_TRUE(
      WaitUntil([&] { return !server_.Stats(Ip("127.0.0.1")).active; }, std::chrono::seconds(30)));
  const auto stats = server_.Stats(Ip("127.0.0.1"));
  EXPECT_TRUE(stats.complete);
  EXPECT_FALSE(stats.failed);
  EXPECT_EQ(stats.bytesAcked, bytes.size());
  EXPECT_EQ(stats.size, bytes.size());
  // One transfer shows that busybox's request was not taken as a second attempt.
  EXPECT_EQ(stats.transfers, 1);
}

// 0 bytes send one empty DATA block. 4096 bytes are 8 full blocks plus an empty ninth. 300001
// bytes are 585 blocks of 512 (299520) plus 481. With 1428-byte blocks they are 210 blocks
// (299880) plus 121. 1428·3 bytes end with an empty fourth block.
INSTANTIATE_TEST_SUITE_P(Sizes, TftpDownloadTest,
                         ::testing::Values(DownloadCase{0, 0},          // one empty block
                                           DownloadCase{512 * 8, 0},    // ends with an empty block
                                           DownloadCase{300001, 0},     // ends with a short block
                                           DownloadCase{300001, 1428},  // blksize option and OACK
                                           DownloadCase{1428 * 3,
                                                        1428}),  // empty last block, large blocks
                         [](const auto &info) {
                           // Gives names such as Size300001Block1428.
                           return "Size" + std::to_string(info.param.size) + "Block" +
                                  std::to_string(info.param.blockSize);
                         });

// 65536 blocks of 512 bytes are 32 MiB: past that the block number starts again at 0.
TEST_F(TftpServerTest, BlockNumbersWrapPast65535) {
  // 65539 full blocks plus a 100-byte block make 65540 DATA blocks. Block 65536 is numbered 0, and
  // the last one is numbered 4.
  const auto bytes = RandomBytes(32u * 1024 * 1024 + 512 * 3 + 100, 11);
  Serve(bytes);
  ASSERT_EQ(BusyboxGet(), 0);
  EXPECT_TRUE(ReadBytes(dir_ / "out") == bytes);
  ASSERT_TRUE(
      WaitUntil([&] { return server_.Stats(Ip("127.0.0.1")).complete; }, std::chrono::seconds(30)));
  EXPECT_EQ(server_.Stats(Ip("127.0.0.1")).bytesAcked, bytes.size());
}

// A scripted client: the server's packets, read from its transfer port.
struct Received {
  std::vector<std::uint8_t> packet;
  sockaddr_in from{};
};

// On a receive time-out or error the packet comes back empty, so loops can stop on an empty
// packet.
Received Receive(int sock) {
  Received r;
  r.packet.resize(kTftpMaxPacket);
  socklen_t len = sizeof r.from;
  ssize_t n = recvfrom(sock, r.packet.data(), r.packet.size(), 0,
                       reinterpret_cast<sockaddr *>(&r.from), &len);
  r.packet.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return r;
}

void SendTo(int sock, const std::vector<std::uint8_t> &packet, const sockaddr_in &to) {
  sendto(sock, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr *>(&to), sizeof to);
}

// Reads the block number in bytes 2 and 3, high byte first; the callers check that the packet has
// at least 4 bytes.
std::uint16_t BlockOf(const std::vector<std::uint8_t> &data) {
  return static_cast<std::uint16_t>(data[2] << 8 | data[3]);
}

TEST_F(TftpServerTest, DataIsSentAgainWhenTheAckIsLost) {
  const auto bytes = RandomBytes(512 * 2 + 10, 3);
  // A 100 ms time-out with 5 retries lets the resend come quickly without the transfer failing.
  Serve(bytes, "127.0.0.1", 100, 5);
  const int sock = UdpSocket("127.0.0.1", std::chrono::milliseconds(10000));
  // 2·512+10 bytes give three DATA packets of 516, 516 and 14 bytes.
  SendTo(sock, Tftp_MakeRequest(kTftpRrq, kName, "octet"), Address("127.0.0.1", server_.Port()));
  std::vector<std::uint8_t> got;
  // Block 1 arrives; its ACK is "lost" (never sent), so block 1 must come again,
  // from the same transfer port and with the same bytes.
  Received first = Receive(sock);
  ASSERT_EQ(first.packet.size(), 516u);
  ASSERT_EQ(first.packet[1], kTftpData);
  EXPECT_EQ(BlockOf(first.packet), 1);
  // No ACK is sent, so the server's time-out resends block 1.
  Received again = Receive(sock);
  ASSERT_EQ(again.packet, first.packet);
  EXPECT_EQ(again.from.sin_port, first.from.sin_port);
  got.insert(got.end(), again.packet.begin() + 4, again.packet.end());
  // ACKs 1 to 3 are sent; block 3 is the short one, so the loop ends without waiting for more
  // data.
  for (std::uint16_t block = 1;; ++block) {
    SendTo(sock, Tftp_MakeAck(block), first.from);
    if (block == 3) break;
    Received next = Receive(sock);
    ASSERT_GE(next.packet.size(), 4u);
    ASSERT_EQ(BlockOf(next.packet), block + 1);
    got.insert(got.end(), next.packet.begin() + 4, next.packet.end());
  }
  EXPECT_EQ(got, bytes);
  EXPECT_TRUE(
      WaitUntil([&] { return server_.Stats(Ip("127.0.0.1")).complete; }, std::chrono::seconds(30)));
  close(sock);
}

// After an OACK (acknowledged as block 0) the block numbers still wrap from 65535 to
// 0, and that second block 0 carries data. busybox refuses blocks this small, so a
// scripted client takes the 65550 blocks.
TEST_F(TftpServerTest, BlockNumbersWrapAfterAnOack) {
  // 8·65536+100 bytes at 8 bytes per block give 65549 DATA blocks after the OACK. Numbers 1 to
  // 65535 run, then 0 once, then up to 13.
  const auto bytes = RandomBytes(8 * 65536 + 100, 13);
  Serve(bytes);
  const int sock = UdpSocket("127.0.0.1", std::chrono::milliseconds(10000));
  SendTo(sock, Tftp_MakeRequest(kTftpRrq, kName, "octet", {{"blksize", "8"}}),
         Address("127.0.0.1", server_.Port()));
  // The OACK comes from the transfer port, so every ACK goes to oack.from, not to the listener.
  Received oack = Receive(sock);
  ASSERT_GE(oack.packet.size(), 2u);
  ASSERT_EQ(oack.packet[1], kTftpOack);
  std::vector<std::uint8_t> got;
  std::uint16_t block = 0;
  int zeros = 0;
  for (;;) {
    // The first pass sends ACK 0, which acknowledges the OACK.
    SendTo(sock, Tftp_MakeAck(block), oack.from);
    Received data = Receive(sock);
    ASSERT_GE(data.packet.size(), 4u);
    ASSERT_EQ(data.packet[1], kTftpData);
    // The cast wraps 65535+1 to 0, matching the server's counter.
    ASSERT_EQ(BlockOf(data.packet), static_cast<std::uint16_t>(block + 1));
    block = BlockOf(data.packet);
    zeros += block == 0 ? 1 : 0;
    got.insert(got.end(), data.packet.begin() + 4, data.packet.end());
    // A full packet is 12 bytes (a 4-byte header and 8 data bytes); anything shorter is the last
    // block.
    if (data.packet.size() < 12) break;
  }
  // Without this final ACK the server would keep resending and the transfer would never complete.
  SendTo(sock, Tftp_MakeAck(block), oack.from);
  EXPECT_EQ(zeros, 1);
  EXPECT_TRUE(got == bytes);
  EXPECT_TRUE(
      WaitUntil([&] { return server_.Stats(Ip("127.0.0.1")).complete; }, std::chrono::seconds(30)));
  EXPECT_EQ(server_.Stats(Ip("127.0.0.1")).bytesAcked, bytes.size());
  close(sock);
}

// Cameras of a fleet download side by side from the one serving thread: each gets its
// own bytes in its own order, and ending one camera's transfer leaves the other's alone.
TEST_F(TftpServerTest, TransfersOfTwoCamerasInterleaveAndARevokeEndsOnlyOne) {
  // 3 full blocks and 7 bytes give four DATA blocks; the fourth carries 7 bytes.
  const auto bytes = RandomBytes(512 * 3 + 7, 9);
  Serve(bytes, "127.0.0.2");
  server_.Allow(Ip("127.0.0.3"));
  const int a = UdpSocket("127.0.0.2", std::chrono::milliseconds(10000));
  const int b = UdpSocket("127.0.0.3", std::chrono::milliseconds(10000));
  SendTo(a, Tftp_MakeRequest(kTftpRrq, kName, "octet"), Address("127.0.0.1", server_.Port()));
  SendTo(b, Tftp_MakeRequest(kTftpRrq, kName, "octet"), Address("127.0.0.1", server_.Port()));
  Received fromA = Receive(a), fromB = Receive(b);
  ASSERT_EQ(fromA.packet.size(), 516u);
  ASSERT_EQ(fromB.packet.size(), 516u);
  // Each transfer has its own connected socket, so the two cameras see different server ports.
  EXPECT_NE(fromA.from.sin_port, fromB.from.sin_port);
  std::vector<std::uint8_t> got(fromB.packet.begin() + 4, fromB.packet.end());
  // B runs ahead by one block, then A is revoked while its block 2 is in flight.
  SendTo(b, Tftp_MakeAck(1), fromB.from);
  Received next = Receive(b);
  ASSERT_EQ(BlockOf(next.packet), 2);
  got.insert(got.end(), next.packet.begin() + 4, next.packet.end());
  SendTo(a, Tftp_MakeAck(1), fromA.from);
  ASSERT_EQ(BlockOf(Receive(a).packet), 2);
  // A has acknowledged only block 1. Revoke marks the transfer cancelled and wakes the loop, which
  // sends an ERROR and closes A's port.
  server_.Revoke(Ip("127.0.0.2"));
  std::uint16_t code = 0;
  std::string message;
  ASSERT_EQ(Tftp_ParseError(Receive(a).packet, &code, &message), 0);
  EXPECT_EQ(message, "transfer cancelled");
  // B acknowledges blocks 2 to 4; ACK 4 acknowledges the short block and completes B's transfer.
  for (std::uint16_t block = 2; block <= 4; ++block) {
    SendTo(b, Tftp_MakeAck(block), fromB.from);
    if (block == 4) break;
    next = Receive(b);
    ASSERT_EQ(BlockOf(next.packet), block + 1);
    got.insert(got.end(), next.packet.begin() + 4, next.packet.end());
  }
  EXPECT_EQ(got, bytes);
  ASSERT_TRUE(
      WaitUntil([&] { return server_.Stats(Ip("127.0.0.3")).complete; }, std::chrono::seconds(30)));
  const auto stats = server_.Stats(Ip("127.0.0.2"));
  EXPECT_TRUE(stats.failed);
  // 512 bytes: A's block 2 was in flight and never acknowledged.
  EXPECT_EQ(stats.bytesAcked, 512u);
  EXPECT_EQ(stats.error, "transfer cancelled");
  close(a);
  close(b);
}

TEST_F(TftpServerTest, SilentClientFailsTheTransferAsStalled) {
  // A 50 ms time-out with 2 retries: the first send and two resends, then the next time-out finds
  // sends above retries and fails the transfer.
  Serve(RandomBytes(2000, 5), "127.0.0.1", 50, 2);
  const int sock = UdpSocket("127.0.0.1", std::chrono::milliseconds(10000));
  SendTo(sock, Tftp_MakeRequest(kTftpRrq, kName, "octet"), Address("127.0.0.1", server_.Port()));
  ASSERT_TRUE(
      WaitUntil([&] { return server_.Stats(Ip("127.0.0.1")).failed; }, std::chrono::seconds(30)));
  const auto stats = server_.Stats(Ip("127.0.0.1"));
  EXPECT_FALSE(stats.complete);
  EXPECT_NE(stats.error.find("download stalled"), std::string::npos) << stats.error;
  // Exactly the first packet and its two resends arrived.
  int count = 0;
  // A 300 ms limit lets the counting loop end once the packets stop; Finish has closed the
  // transfer socket, so nothing more comes.
  timeval tv{0, 300000};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  while (!Receive(sock).packet.empty()) ++count;
  EXPECT_EQ(count, 3);
  close(sock);
}

TEST_F(TftpServerTest, ClientErrorEndsTheTransfer) {
  Serve(RandomBytes(2000, 5));
  const int sock = UdpSocket("127.0.0.1", std::chrono::milliseconds(10000));
  SendTo(sock, Tftp_MakeRequest(kTftpRrq, kName, "octet"), Address("127.0.0.1", server_.Port()));
  Received first = Receive(sock);
  ASSERT_FALSE(first.packet.empty());
  // The server copies the client's message into the error text it reports.
  SendTo(sock, Tftp_MakeError(3, "disk full"), first.from);
  ASSERT_TRUE(
      WaitUntil([&] { return server_.Stats(Ip("127.0.0.1")).failed; }, std::chrono::seconds(30)));
  EXPECT_NE(server_.Stats(Ip("127.0.0.1")).error.find("disk full"), std::string::npos);
  close(sock);
}

struct RefusalCase {
  const char *name;
  const char *allowed;   // the camera the server serves
  const char *clientIp;  // where the request comes from
  std::uint16_t opcode;
  const char *file;
  const char *mode;
  std::uint16_t code;  // TFTP error code expected
};

class TftpRefusalTest : public TftpServerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TftpRefusalTest, AnswersWithATftpErrorAndSendsNoData) {
  const auto &c = GetParam();
  Serve(RandomBytes(1000, 1), c.allowed);
  const int sock = UdpSocket(c.clientIp, std::chrono::milliseconds(10000));
  SendTo(sock, Tftp_MakeRequest(c.opcode, c.file, c.mode), Address("127.0.0.1", server_.Port()));
  Received r = Receive(sock);
  std::uint16_t code = 0;
  std::string message;
  ASSERT_EQ(Tftp_ParseError(r.packet, &code, &message), 0);
  EXPECT_EQ(code, c.code) << message;
  // A refused request only counts as refused. For OtherAddress the client was never allowed, so
  // Stats returns all-zero figures.
  EXPECT_EQ(server_.Stats(Ip(c.clientIp)).transfers, 0);
  close(sock);
}

// 2 is the access code for a foreign peer or a write, 1 is file not found, and 4 is illegal
// operation for netascii.
INSTANTIATE_TEST_SUITE_P(
    Requests, TftpRefusalTest,
    ::testing::Values(
        RefusalCase{"OtherAddress", "127.0.0.2", "127.0.0.1", kTftpRrq, kName, "octet", 2},
        RefusalCase{"OtherFile", "127.0.0.1", "127.0.0.1", kTftpRrq, "etc/passwd", "octet", 1},
        RefusalCase{"PathAroundTheName", "127.0.0.1", "127.0.0.1", kTftpRrq, "../update-1234.pkg",
                    "octet", 1},
        RefusalCase{"Write", "127.0.0.1", "127.0.0.1", kTftpWrq, kName, "octet", 2},
        RefusalCase{"Netascii", "127.0.0.1", "127.0.0.1", kTftpRrq, kName, "netascii", 4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TftpServerTest, MalformedRequestGetsIllegalOperation) {
  Serve(RandomBytes(10, 1));
  const int sock = UdpSocket("127.0.0.1", std::chrono::milliseconds(10000));
  // Opcode 1 with an unterminated name fails parsing. It is neither an ACK nor an ERROR, so the
  // listener answers it.
  const std::vector<std::uint8_t> junk = {0, 1, 'a', 'b'};  // name without terminator
  SendTo(sock, junk, Address("127.0.0.1", server_.Port()));
  std::uint16_t code = 0;
  std::string message;
  ASSERT_EQ(Tftp_ParseError(Receive(sock).packet, &code, &message), 0);
  EXPECT_EQ(code, kTftpErrIllegal);
  close(sock);
}

// The mode and option names are lowered; values keep their case.
TEST(TftpPacketTest, ParsesRequestWithOptions) {
  const auto packet =
      Tftp_MakeRequest(kTftpRrq, "a.bin", "OCTET", {{"BLKSIZE", "1428"}, {"tsize", "0"}});
  TftpRequest r;
  ASSERT_EQ(Tftp_ParseRequest(packet, &r), 0);
  EXPECT_EQ(r.filename, "a.bin");
  EXPECT_EQ(r.mode, "octet");
  ASSERT_EQ(r.options.size(), 2u);
  EXPECT_EQ(r.options[0].first, "blksize");
  EXPECT_EQ(r.options[0].second, "1428");
}

TEST(TftpPacketTest, RejectsMalformedRequests) {
  // The first two are too short, the third has the DATA opcode, and the rest fail on a string.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0, 1},
      {0, 3, 'a', 0, 'o', 0},                 // DATA, not a request
      {0, 1, 0, 'o', 'c', 't', 'e', 't', 0},  // empty name
      {0, 1, 'a', 0, 'o', 'c', 't'},          // mode not terminated
      {0, 1, 'a', 0, 'o', 0, 'b', 0},         // option without value
  };
  for (const auto &packet : bad) {
    TftpRequest r;
    EXPECT_EQ(Tftp_ParseRequest(packet, &r), -1) << packet.size();
  }
}

TEST(TftpDecideTest, NegotiatesOptions) {
  TftpRequest r;
  r.opcode = kTftpRrq;
  r.filename = "f";
  r.mode = "octet";
  // The first blksize is clamped to 65464 and the second is ignored. timeout is left out of the
  // OACK, and tsize is answered with the file size.
  r.options = {{"blksize", "100000"}, {"tsize", "0"}, {"timeout", "3"}, {"blksize", "8"}};
  TftpDecision d = Tftp_Decide(r, "f", 12345, true);
  ASSERT_FALSE(d.refused);
  EXPECT_EQ(d.blockSize, kTftpMaxBlockSize);
  const std::vector<std::pair<std::string, std::string>> want = {{"blksize", "65464"},
                                                                 {"tsize", "12345"}};
  EXPECT_EQ(d.oack, want);
  // 7 is below the minimum block size, and "-512" fails because of its sign.
  r.options = {{"blksize", "7"}};
  EXPECT_TRUE(Tftp_Decide(r, "f", 1, true).refused);
  r.options = {{"blksize", "-512"}};
  EXPECT_TRUE(Tftp_Decide(r, "f", 1, true).refused);
  r.options = {};
  d = Tftp_Decide(r, "f", 1, true);
  EXPECT_TRUE(d.oack.empty());
  EXPECT_EQ(d.blockSize, 512);
}

}  // namespace
}  // namespace updatectl
