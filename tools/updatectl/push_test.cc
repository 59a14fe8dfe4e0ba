// The program as a user runs it, against the camera's update service run in-process on
// loopback, which fetches the package from the program's own TFTP server.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sstream>

#include "package/package.h"
#include "tools/updatectl/service_camera.h"
#include "tools/updatectl/test_util.h"

namespace updatectl {
namespace {

using namespace updatectl_test;

// Puts the program (behind the emulator of a cross-built tree) before args.
void PrependProgram(std::vector<std::string> &args) {
  // UPDATECTL_EMULATOR is split on whitespace into separate words; a macro with no words adds
  // nothing before the program.
  std::vector<std::string> command;
  std::istringstream emulator(UPDATECTL_EMULATOR);
  for (std::string word; emulator >> word;) command.push_back(word);
  command.push_back(UPDATECTL);
  args.insert(args.begin(), command.begin(), command.end());
}

// Every test gets a fresh scratch directory and a package built into it. output_ holds the
// combined output of the last Run.
class PushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // BuildLogoPackage reports success with an empty string, and anything else is its error.
    ASSERT_EQ(BuildLogoPackage(dir_ / "payload", 200000, 9, package_), "");
  }

  // Runs updatectl with args; its output (stdout and stderr) in output_.
  int Run(std::vector<std::string> args, int seconds = 120) {
    // stdout and stderr go to a file that is read back once the child ends or the wait runs out.
    PrependProgram(args);
    Child child(args, dir_ / "output");
    const int rc = child.Wait(std::chrono::seconds(seconds));
    const auto bytes = ReadBytes(dir_ / "output");
    output_.assign(bytes.begin(), bytes.end());
    return rc;
  }

  // --service-port must come before the subcommand, as a global option. The 100 ms poll is the
  // short end of the allowed 50–60000.
  std::vector<std::string> Push(int port) {
    return {"--service-port", std::to_string(port), "push", "127.0.0.1",
            package_,         "--poll-ms",          "100"};
  }

  ScratchDir dir_;
  // Initialised after dir_ because members are built in declaration order, so dir_ already exists
  // here.
  std::string package_ = dir_ / "fw.pkg";
  std::string output_;
};

// Phase words in the order a job passes them.
const std::vector<std::string> kPhases = {"starting", "stopping modules", "downloading",
                                          "checking", "installing",       "done"};

TEST_F(PushTest, UpdatesThroughItsOwnTftpServerWithOneLinePerPhase) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  ASSERT_EQ(Run(Push(camera.Port())), 0) << output_;
  EXPECT_TRUE(ReadBytes(camera.Downloaded()) == ReadBytes(package_));
  EXPECT_TRUE(ReadBytes(camera.Installed("logo.bin")) == ReadBytes(dir_ / "payload"));
  EXPECT_EQ(camera.Snapshot().fileSize, static_cast<int>(ReadBytes(package_).size()));
  // The camera fetched from the address it was reached on.
  const auto commands = camera.Commands();
  // Exactly one TFTP command must name the loopback address in quotes, the address the program
  // reached the camera on.
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string &c) {
                            return c.rfind("tftp ", 0) == 0 &&
                                   c.find(" '127.0.0.1' ") != std::string::npos;
                          }),
            1)
      << ::testing::PrintToString(commands);
  // Not a terminal: plain lines, each phase once and in order, ending with done.
  EXPECT_EQ(output_.find('\033'), std::string::npos);
  // at is the position of the previous phase found, and last is the index of the last phase found.
  std::size_t at = 0;
  int last = -1;
  for (std::size_t i = 0; i < kPhases.size(); ++i) {
    // A phase line ends in a newline, " (n MiB)" for downloading, or ": note". The smallest of the
    // three positions is its first appearance in any form.
    const std::string line = "127.0.0.1: " + kPhases[i];
    const auto pos = output_.find(line + "\n");
    const auto pos2 = output_.find(line + " ");
    const auto pos3 = output_.find(line + ":");
    const auto p = std::min({pos, pos2, pos3});
    // A phase absent here is caught by the presence check below.
    if (p == std::string::npos) continue;
    EXPECT_GE(p, at) << kPhases[i] << " out of order in\n" << output_;
    // No second copy may appear after the first, so each phase is printed only once.
    EXPECT_EQ(output_.find(line, p + 1), std::string::npos) << kPhases[i] << " twice";
    at = p;
    last = static_cast<int>(i);
  }
  // The last phase found must be done.
  EXPECT_EQ(last, static_cast<int>(kPhases.size()) - 1) << output_;
  for (const auto &phase : kPhases)
    EXPECT_NE(output_.find("127.0.0.1: " + phase), std::string::npos) << phase << " missing";
  EXPECT_NE(output_.find("127.0.0.1: installing"), std::string::npos) << output_;
}

TEST_F(PushTest, OnATerminalTheBarIsRedrawnInPlace) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  std::vector<std::string> args = Push(camera.Port());
  PrependProgram(args);
  int master = -1;
  winsize ws{};
  ws.ws_col = 100;
  ws.ws_row = 30;
  // The child gets a pseudo-terminal 100 columns wide, so the program sees a terminal and redraws
  // in place.
  const pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // execv does no PATH search, so argv[0] must be a path: the emulator's or the program's.
    execv(argv[0], argv.data());
    // Reached only when execv fails. _exit skips the parent's exit handlers, which the forked copy
    // shares.
    _exit(127);
  }
  std::string out;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The 200 ms wait lets the loop recheck the deadline while the child is silent.
    if (poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  // If the child has not ended by now, it is killed and then reaped, so no process is left behind.
  if (waitpid(pid, &status, WNOHANG) != pid) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
  }
  close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // Every redraw goes back up over the line and clears it: many frames, few lines.
  std::size_t ups = 0;
  // With one camera the block is one line tall, so every redraw after the first starts with
  // "\033[1A".
  for (std::size_t p = out.find("\033[1A"); p != std::string::npos; p = out.find("\033[1A", p + 1))
    ++ups;
  EXPECT_GE(ups, 3u) << out;
  EXPECT_NE(out.find("\033[K"), std::string::npos);
  EXPECT_NE(out.find("100%"), std::string::npos);
  // The last frame shows the finished job.
  const auto lastFrame = out.rfind("\033[1A");
  ASSERT_NE(lastFrame, std::string::npos);
  EXPECT_NE(out.find("done", lastFrame), std::string::npos) << out.substr(lastFrame);
}

TEST_F(PushTest, DamagedPackageIsRefusedBeforeAnythingIsSent) {
  auto bytes = ReadBytes(package_);
  bytes[bytes.size() - 10] ^= 0xFF;  // inside the item's data: its digest no longer holds
  WriteFile(package_, bytes);
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  // Exit 2 means bad input, and starts of 0 shows that no job request reached the camera.
  EXPECT_EQ(Run(Push(camera.Port())), 2);
  EXPECT_NE(output_.find("package refused, nothing sent"), std::string::npos) << output_;
  EXPECT_NE(output_.find("digest mismatch"), std::string::npos) << output_;
  EXPECT_EQ(camera.Snapshot().starts, 0);
}

TEST_F(PushTest, MissingOrUnreadablePackageIsRefused) {
  // A missing file fails to open, and the directory fails the regular-file test. No camera is
  // started: the refusal comes from the package check alone.
  for (const std::string &path : {dir_ / "nothing.pkg", dir_.path()}) {
    EXPECT_EQ(Run({"push", "127.0.0.1", path}), 2);
    EXPECT_NE(output_.find("package refused"), std::string::npos) << output_;
  }
}

// One refusal per row: which camera fault to set up and the words the output must contain.
struct RefusalCase {
  const char *name;
  bool busy, corrupt, wrongBoard;
  const char *message;
};

class PushRefusalTest : public PushTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(PushRefusalTest, ExitsOneWithTheReason) {
  ServiceCamera camera(dir_.path());
  // Busy: another client's job was accepted and the camera has not yet stepped it.
  camera.stepJobs = !GetParam().busy;
  camera.corruptDownload = GetParam().corrupt;
  // Any board value other than the camera's default, so the package does not match it.
  if (GetParam().wrongBoard) camera.board = 0x4321;
  ASSERT_TRUE(camera.Start());
  if (GetParam().busy) {
    // Occupy puts another client's job on the camera before the program connects.
    ASSERT_TRUE(camera.Occupy());
  }
  EXPECT_EQ(Run(Push(camera.Port())), 1) << output_;
  EXPECT_NE(output_.find(GetParam().message), std::string::npos) << output_;
}

// The name member becomes the test's suffix, for example ExitsOneWithTheReason/Busy.
INSTANTIATE_TEST_SUITE_P(
    Camera, PushRefusalTest,
    ::testing::Values(RefusalCase{"Busy", true, false, false, "camera busy with another job"},
                      RefusalCase{"WrongDigest", false, true, false, "wrong digest"},
                      RefusalCase{"WrongBoard", false, false, true, "wrong board type"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PushTest, ConnectionRefusedIsANetworkFailure) {
  int port = 0;
  {
    ServiceCamera camera(dir_.path());
    ASSERT_TRUE(camera.Start());
    port = camera.Port();
  }  // nothing listens there now
  // The port came from a camera that has since been destroyed, so the connection is refused. The
  // test expects exit 1.
  EXPECT_EQ(Run({"--service-port", std::to_string(port), "push", "127.0.0.1", package_}), 1);
  EXPECT_NE(output_.find("connection refused"), std::string::npos) << output_;
}

TEST_F(PushTest, CtrlCDuringInstallCancelsTheJobAndExitsNonZero) {
  ServiceCamera camera(dir_.path());
  // The camera holds the job in installing, so the interrupt lands while the job runs.
  camera.holdInstall = true;
  ASSERT_TRUE(camera.Start());
  std::vector<std::string> args = Push(camera.Port());
  PrependProgram(args);
  Child child(args, dir_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return camera.JobStatus().nPartial == kPhaseInstalling; },
                        std::chrono::seconds(120)));
  // SIGINT is what Ctrl-C sends to the process.
  kill(child.pid(), SIGINT);
  const int rc = child.Wait(std::chrono::seconds(120));
  const auto bytes = ReadBytes(dir_ / "output");
  const std::string out(bytes.begin(), bytes.end());
  // 130 is the status for a cancellation by Ctrl-C.
  EXPECT_EQ(rc, 130) << out;
  EXPECT_NE(out.find("cancelled: the camera ended the job"), std::string::npos) << out;
  // At least one delete request shows the program asked the camera to end the job.
  EXPECT_GE(camera.Snapshot().deletes, 1);
  // The result reads cancelled from the request on; the job itself ends at the
  // camera's next step, which may come after the program has gone.
  EXPECT_TRUE(WaitUntil([&] { return !camera.JobActive(); }, std::chrono::seconds(120)));
  EXPECT_EQ(camera.JobStatus().nResult, kResultCancelled);
}

TEST_F(PushTest, CameraThatVanishesMidJobIsReported) {
  auto camera = std::make_unique<ServiceCamera>(dir_.path());
  camera->holdInstall = true;
  ASSERT_TRUE(camera->Start());
  std::vector<std::string> args = Push(camera->Port());
  // 5 seconds is the smallest stall timeout the option accepts.
  args.push_back("--stall-timeout");
  args.push_back("5");
  PrependProgram(args);
  Child child(args, dir_ / "output");
  ASSERT_TRUE(WaitUntil([&] { return camera->JobStatus().nPartial == kPhaseInstalling; },
                        std::chrono::seconds(120)));
  // Destroying the camera mid-install takes its service away while the program still polls it.
  camera.reset();
  const int rc = child.Wait(std::chrono::seconds(120));
  const auto bytes = ReadBytes(dir_ / "output");
  const std::string out(bytes.begin(), bytes.end());
  EXPECT_EQ(rc, 1) << out;
  // Refused connections or, when the last request hangs half-open, silence.
  EXPECT_TRUE(out.find("went away mid-job") != std::string::npos ||
              out.find("stopped answering mid-job") != std::string::npos)
      << out;
}

TEST_F(PushTest, FleetGoesOnWhenOneCameraFails) {
  // Both addresses reach the same camera, which takes only one job: the first
  // camera is updated, the second reports busy, and the summary shows both. (The jobs
  // run one after the other here; the system test runs three devices at once.)
  ServiceCamera camera(dir_.path());
  camera.maxJobs = 1;
  ASSERT_TRUE(camera.Start());
  // --parallel 1 runs the jobs one after the other. Exit 1 because one camera failed.
  EXPECT_EQ(Run({"--service-port", std::to_string(camera.Port()), "fleet", package_, "127.0.0.1",
                 "127.0.0.2", "--parallel", "1", "--poll-ms", "100"}),
            1);
  const auto summary = output_.find("CAMERA");
  ASSERT_NE(summary, std::string::npos) << output_;
  EXPECT_NE(output_.find("127.0.0.1  updated", summary), std::string::npos) << output_;
  EXPECT_NE(output_.find("127.0.0.2  FAILED", summary), std::string::npos) << output_;
  EXPECT_NE(output_.find("camera busy with another job", summary), std::string::npos) << output_;
}

// Every line of output a JSON object; throws (failing the test) on one that is not.
std::vector<nlohmann::json> JsonLines(const std::string &text) {
  std::vector<nlohmann::json> out;
  std::istringstream in(text);
  // getline stops at each newline, and a final newline yields no empty line, so every element
  // comes from a non-empty line.
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST_F(PushTest, JsonStreamFollowsTheJobAndEndsWithItsSummary) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  std::vector<std::string> args = Push(camera.Port());
  args.push_back("--json");
  ASSERT_EQ(Run(args), 0) << output_;
  std::vector<nlohmann::json> lines;
  ASSERT_NO_THROW(lines = JsonLines(output_)) << output_;
  ASSERT_GE(lines.size(), 3u) << output_;
  // The phases come in the order of the job, each object naming the camera, and the
  // download's bytes never go back.
  const std::vector<std::string> road = {"starting", "stopping",   "downloading",
                                         "checking", "installing", "done"};
  std::size_t at = 0;
  std::uint64_t bytes = 0;
  // Every line except the last must be a progress object.
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    const auto &o = lines[i];
    ASSERT_EQ(o.at("type"), "progress") << o;
    EXPECT_EQ(o.at("address"), "127.0.0.1");
    EXPECT_EQ(o.at("serial"), camera.Serial());
    EXPECT_EQ(o.at("mac"), ServiceCamera::kMac);
    // Phases may repeat but never move back along the road.
    const auto phase = std::find(road.begin(), road.end(), o.at("phase").get<std::string>());
    ASSERT_NE(phase, road.end()) << o;
    ASSERT_GE(static_cast<std::size_t>(phase - road.begin()), at) << o;
    at = static_cast<std::size_t>(phase - road.begin());
    // Byte counts never decrease and never pass the total.
    EXPECT_GE(o.at("bytes").get<std::uint64_t>(), bytes) << o;
    bytes = o.at("bytes").get<std::uint64_t>();
    EXPECT_LE(bytes, o.at("total").get<std::uint64_t>());
    // Only the line in the done phase carries the status "updated".
    EXPECT_EQ(o.at("status"), at + 1 == road.size() ? "updated" : "running") << o;
  }
  EXPECT_EQ(at + 1, road.size()) << output_;
  // The final byte count equals the size of the package file.
  EXPECT_EQ(bytes, ReadBytes(package_).size());
  const auto &summary = lines.back();
  EXPECT_EQ(summary.at("type"), "summary");
  EXPECT_EQ(summary.at("serial"), camera.Serial());
  EXPECT_EQ(summary.at("status"), "updated");
  EXPECT_EQ(summary.at("message"), "updated");
}

TEST_F(PushTest, FleetReportNamesEveryCameraAndTheReasonOfAFailure) {
  ServiceCamera camera(dir_.path());
  camera.maxJobs = 1;  // the second address reaches the same camera: busy
  ASSERT_TRUE(camera.Start());
  const std::string report = dir_ / "report.json";
  // --json prints a summary line per camera, and --report writes the JSON document to a file.
  EXPECT_EQ(Run({"--service-port", std::to_string(camera.Port()), "fleet", package_, "127.0.0.1",
                 "127.0.0.2", "--parallel", "1", "--poll-ms", "100", "--json", "--report", report}),
            1);
  std::vector<nlohmann::json> lines;
  ASSERT_NO_THROW(lines = JsonLines(output_)) << output_;
  ASSERT_GE(lines.size(), 2u);
  // Summary lines follow the order of the addresses: first updated, then the busy failure.
  EXPECT_EQ(lines[lines.size() - 2].at("status"), "updated") << output_;
  EXPECT_EQ(lines.back().at("status"), "failed") << output_;
  const auto bytes = ReadBytes(report);
  nlohmann::json doc;
  ASSERT_NO_THROW(doc = nlohmann::json::parse(bytes.begin(), bytes.end()));
  EXPECT_EQ(doc.at("updated"), 1);
  EXPECT_EQ(doc.at("failed"), 1);
  ASSERT_EQ(doc.at("cameras").size(), 2u);
  const auto &first = doc.at("cameras")[0];
  const auto &second = doc.at("cameras")[1];
  EXPECT_EQ(first.at("address"), "127.0.0.1");
  EXPECT_EQ(first.at("result"), "updated");
  // An updated camera has no reason member.
  EXPECT_FALSE(first.contains("reason"));
  EXPECT_EQ(second.at("address"), "127.0.0.2");
  EXPECT_EQ(second.at("result"), "failed");
  EXPECT_NE(second.at("reason").get<std::string>().find("camera busy with another job"),
            std::string::npos)
      << second;
}

TEST_F(PushTest, UnwritableReportIsRefusedBeforeAnyCameraIsTouched) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  EXPECT_EQ(Run({"--service-port", std::to_string(camera.Port()), "fleet", package_, "127.0.0.1",
                 "--report", dir_ / "no-such-dir/report.json"}),
            2);
  // The program names the report file it could not write, and no job started.
  EXPECT_NE(output_.find("report.json"), std::string::npos) << output_;
  EXPECT_EQ(camera.Snapshot().starts, 0);
}

// The build's password base, handed over in hexadecimal as the service gets it.
std::string BurnPasswordBase() {
  // Two hex digits make one byte; an odd last digit is ignored.
  const std::string hex = UPDATECTL_TEST_BURN_BASE_HEX;
  std::string base;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    base.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return base;
}

TEST_F(PushTest, BurnWithTheRightPasswordAndRefusalWithAWrongOne) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  const std::string base = BurnPasswordBase();
  // The password must be exactly 8 bytes long.
  ASSERT_EQ(base.size(), 8u);
  WriteFile(dir_ / "right", base);
  std::string wrong = base;
  // The last byte becomes 'x' or 'y', whichever differs from it, so the wrong password differs
  // whatever the base is.
  wrong[7] = static_cast<char>(wrong[7] == 'x' ? 'y' : 'x');
  WriteFile(dir_ / "wrong", wrong + "\n");
  const std::string port = std::to_string(camera.Port());
  EXPECT_EQ(Run({"--service-port", port, "burn", "127.0.0.1", "--password-file", dir_ / "right"}),
            0)
      << output_;
  EXPECT_NE(output_.find("Burn OK"), std::string::npos);
  // The password must not appear in the program's output.
  EXPECT_EQ(output_.find(base), std::string::npos);
  EXPECT_EQ(Run({"--service-port", port, "burn", "127.0.0.1", "--password-file", dir_ / "wrong"}),
            1);
  EXPECT_NE(output_.find("refused"), std::string::npos) << output_;
}

TEST_F(PushTest, InfoAndModesOverHttp) {
  ServiceCamera camera(dir_.path());
  ASSERT_TRUE(camera.Start());
  const std::string port = std::to_string(camera.Port());
  EXPECT_EQ(Run({"--service-port", port, "info", "127.0.0.1"}), 0);
  EXPECT_NE(output_.find(camera.Serial()), std::string::npos) << output_;
  EXPECT_NE(output_.find(ServiceCamera::kMac), std::string::npos) << output_;
  EXPECT_EQ(Run({"--service-port", port, "modes", "127.0.0.1"}), 0);
  // The modes output must contain both the mask line and the local-file mode.
  EXPECT_NE(output_.find("mask 138"), std::string::npos) << output_;
  EXPECT_NE(output_.find("local file"), std::string::npos) << output_;
}

}  // namespace
}  // namespace updatectl
