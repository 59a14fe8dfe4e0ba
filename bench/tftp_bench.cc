// updatectl's TFTP server against tftpd-hpa serving the same file to the same client
// (busybox tftp, 512-byte blocks as the camera fetches) on loopback, in one run. Each
// iteration is one whole download, client start included for both; the best
// throughput of the repetitions is compared and the ratio ours/tftpd-hpa printed.
// tftpd-hpa runs as a foreground process this program starts and stops by its id.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/ratio_reporter.h"
#include "tools/updatectl/tftp.h"

namespace {

// The file name both servers serve and busybox requests, relative to the scratch directory.
constexpr char kName[] = "fw.pkg";
// 8 MiB (8 << 20 = 8388608 bytes); PrintRatios shows it as 8 through kFileSize >> 20.
constexpr std::size_t kFileSize = 8u << 20;

// A temporary directory holding one file of kFileSize bytes drawn from a fixed-seed generator, so
// every run serves the same content. The directory is removed on destruction.
struct Scratch {
  std::string dir;
  Scratch() {
    std::string templ = (std::filesystem::temp_directory_path() / "tftpbench-XXXXXX").string();
    dir = mkdtemp(templ.data()) != nullptr ? templ : "";
    // tftpd-hpa drops to user nobody: the directory and file must be readable by it.
    chmod(dir.c_str(), 0755);
    std::vector<char> bytes(kFileSize);
    std::mt19937 rng(5);
    for (auto &b : bytes) b = static_cast<char>(rng());
    std::ofstream(dir + "/" + kName, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    chmod((dir + "/" + kName).c_str(), 0644);
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Built on first use by whichever bench runs first, then shared by both sides so they serve the
// identical file. It is removed at program exit.
Scratch &Files() {
  static Scratch scratch;
  return scratch;
}

// Starts argv[0], searched on PATH, with standard output and error sent to /dev/null. It returns
// the child's id, or -1 when it could not start; the caller must reap the child.
pid_t Spawn(const std::vector<std::string> &argv) {
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// One complete download, the client's start included, with the received data written to /dev/null.
// The result is true only when busybox exits normally with status 0.
bool Fetch(int port) {
  const pid_t pid = Spawn(
      {"busybox", "tftp", "-g", "-l", "/dev/null", "-r", kName, "127.0.0.1", std::to_string(port)});
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// Binding port 0 on loopback lets the kernel pick an unused port, which is read back and released
// so in.tftpd can bind it. On any failure the result is 0.
int FreeUdpPort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

void BM_Tftp_Ours(benchmark::State &state) {
  updatectl::TftpServer server;
  updatectl::TftpServer::Config config;
  config.bindAddr.s_addr = htonl(INADDR_LOOPBACK);
  config.path = Files().dir + "/" + kName;
  config.name = kName;
  std::string error;
  // Starting the server happens outside the timed loop, so only downloads are measured.
  if (server.Start(config, &error) != 0) {
    state.SkipWithError(error.c_str());
    return;
  }
  server.Allow(config.bindAddr);
  for (auto _ : state)
    if (!Fetch(server.Port())) state.SkipWithError("download failed");
  // The reporter reads bytes_per_second from this. For example, 10 downloads in 2 s give 83886080
  // / 2, about 41.9 MB/s.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
}

void BM_Tftp_TftpdHpa(benchmark::State &state) {
  const int port = FreeUdpPort();
  const pid_t pid = Spawn({"/usr/sbin/in.tftpd", "--foreground", "--secure", "--address",
                           "127.0.0.1:" + std::to_string(port), Files().dir});
  if (pid <= 0) {
    state.SkipWithError("in.tftpd could not be started (apt-get install tftpd-hpa)");
    return;
  }
  // Ready once a download succeeds.
  bool ready = false;
  // Retrying up to 50 times, 100 ms apart, gives in.tftpd about 5 s to begin serving.
  for (int i = 0; i < 50 && !ready; ++i) {
    ready = Fetch(port);
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ready) state.SkipWithError("in.tftpd did not serve");
  for (auto _ : state)
    if (ready && !Fetch(port)) state.SkipWithError("download failed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFileSize));
  // SIGTERM stops the foreground server and waitpid reaps it, so no child outlives the benchmark.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

constexpr int kRepetitions = 5;
// The downloads run in child processes, so this process's CPU time would miss them. Wall time is
// measured instead.
BENCHMARK(BM_Tftp_Ours)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(kRepetitions);
BENCHMARK(BM_Tftp_TftpdHpa)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(kRepetitions);

void PrintRatios(const bench::RatioReporter &reporter) {
  // The ratio is ours over peer bytes per second, so a value above 1 means ours served faster.
  const auto best = reporter.Find("BM_Tftp_Ours", "BM_Tftp_TftpdHpa");
  if (!best) {
    std::printf("TFTP serving: no ratio (a side did not run)\n");
    return;
  }
  std::printf(
      "TFTP serving %zu MiB to busybox tftp on loopback: ours %.1f MB/s, tftpd-hpa %.1f MB/s, "
      "ratio ours/tftpd-hpa %.3f (goal >= 0.9)\n",
      kFileSize >> 20, best->ours / 1e6, best->peer / 1e6, best->Ratio());
}

}  // namespace

int main(int argc, char **argv) {
  return bench::RunWithRatios(argc, argv, bench::RatioReporter::Measure::kThroughput, PrintRatios);
}
