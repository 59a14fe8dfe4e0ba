// Validation and installation of a 256 MiB update package: validation (reading the
// package and digesting its item) against coreutils md5sum of the same file in the
// same run, and a whole installation through the real flash writer onto a simulated
// NAND device. After the run the throughput ratio and the peak resident size above
// the idle process are printed: file tasks stream, so the peak must stay small.
//
// The simulated NAND device answers the MTD requests but keeps only a digest of what
// was written (the point is the manager's memory, not the device's), and its pause
// calls return at once (the real writer sleeps 10 ms per 512 KiB on the camera).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <openssl/evp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "flash/flash.h"
#include "package/package.h"

namespace {

constexpr std::uint32_t kImageSize = 256u << 20;
constexpr int kFakeFd = 4242;

std::string g_dir;
std::string g_package;
unsigned char g_imageDigest[16];

// Best wall-clock and processor seconds of one pass of each reader. The machine may be
// shared, so the processor time (md5sum's from its rusage as a child, validation's
// from the validating thread's clock) is printed beside the wall-clock figure.
double g_md5sumSeconds = 0;
double g_validateSeconds = 0;
double g_md5sumCpu = 0;
double g_validateCpu = 0;

double ChildrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}
void KeepBest(double *best, double value) {
  if (*best == 0 || value < *best) *best = value;
}

// ------------------------------------------------------------------ NAND stand-in
struct Nand {
  off_t position = 0;
  std::uint64_t written = 0;
  EVP_MD_CTX *md5 = nullptr;
  unsigned char digest[16] = {};
} g_nand;

int NandOpen(const char *path, int) {
  if (std::strcmp(path, "/dev/mtd2") != 0) {
    errno = ENOENT;
    return -1;
  }
  g_nand.position = 0;
  g_nand.written = 0;
  if (g_nand.md5 == nullptr) g_nand.md5 = EVP_MD_CTX_new();
  EVP_DigestInit_ex(g_nand.md5, EVP_md5(), nullptr);
  return kFakeFd;
}
int NandIoctl(int fd, unsigned long request, void *arg) {
  if (fd != kFakeFd) return -1;
  if (request == MEMGETINFO) {
    auto *info = static_cast<mtd_info_user *>(arg);
    std::memset(info, 0, sizeof *info);
    info->type = MTD_NANDFLASH;
    info->size = 512u << 20;
    info->erasesize = 128u << 10;
    info->writesize = 2048;
    info->oobsize = 64;
    return 0;
  }
  if (request == MEMGETBADBLOCK) return 0;
  if (request == MEMERASE) return 0;
  errno = ENOTTY;
  return -1;
}
off_t NandLseek(int, off_t offset, int whence) {
  if (whence == SEEK_SET) g_nand.position = offset;
  return g_nand.position;
}
ssize_t NandWrite(int, const void *buffer, size_t count) {
  // The image is a whole number of pages; nothing past it is expected.
  const std::uint64_t useful =
      g_nand.written + count > kImageSize ? kImageSize - g_nand.written : count;
  EVP_DigestUpdate(g_nand.md5, buffer, useful);
  g_nand.written += useful;
  g_nand.position += static_cast<off_t>(count);
  return static_cast<ssize_t>(count);
}
int NandClose(int) {
  EVP_DigestFinal_ex(g_nand.md5, g_nand.digest, nullptr);
  return 0;
}
FILE *NandTable() { return nullptr; }
void NandPause(unsigned) {}

const FlashDeviceOps kNandOps = {NandOpen,  NandIoctl, NandLseek, NandWrite,
                                 NandClose, NandTable, NandPause};

// ------------------------------------------------------------------ set-up
int FailImmediately(unsigned, FILE *, unsigned, unsigned, unsigned) { return -1; }
int NoCommand(const char *) { return 0; }

// Writes the package (one 256 MiB image for mtd2) in a child process, so that the
// generation's memory never counts against this process's peak.
bool MakePackage() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    FILE *out = std::fopen(g_package.c_str(), "wb");
    if (out == nullptr) _exit(1);
    unsigned char head[kUpdataPackageHeaderSize + 8 + kUpdataItemHeaderSize] = {};
    UpdataPackageHeader h{};
    h.uPackMagic = kUpdataPackMagic;
    h.uTypeMark = 1;
    h.uBoardNum = 1;
    h.uBoardTypeOffset = 36;
    h.uPackageNum = 1;
    h.uPackageOffsetsOffset = 40;
    UpdataPackageHeader_Encode(h, head);
    Updata_PutLe32(head + 36, 0x3516);
    Updata_PutLe32(head + 40, 44);
    std::fwrite(head, 1, sizeof head, out);
    EVP_MD_CTX *md5 = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md5, EVP_md5(), nullptr);
    std::unique_ptr<std::uint64_t[]> chunk(new std::uint64_t[1 << 17]);  // 1 MiB
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint32_t done = 0; done < kImageSize; done += 1u << 20) {
      for (int i = 0; i < (1 << 17); ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        chunk[i] = state;
      }
      EVP_DigestUpdate(md5, chunk.get(), 1u << 20);
      if (std::fwrite(chunk.get(), 1, 1u << 20, out) != 1u << 20) _exit(1);
    }
    UpdataItemHeader item{};
    item.uMagicNumber = kUpdataItemMagic;
    item.UpdataType = kUpdataMtdByIndex;
    item.uLength = kImageSize;
    item.uMtdIndex = 3;  // mtd2
    EVP_DigestFinal_ex(md5, item.aMd5, nullptr);
    UpdataItemHeader_Encode(item, head + 44);
    std::fseek(out, 0, SEEK_SET);
    std::fwrite(head, 1, sizeof head, out);
    _exit(std::fclose(out) == 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  FILE *in = std::fopen(g_package.c_str(), "rb");
  unsigned char raw[kUpdataItemHeaderSize];
  bool ok = in != nullptr && std::fseek(in, 44, SEEK_SET) == 0 &&
            std::fread(raw, 1, sizeof raw, in) == sizeof raw;
  if (in != nullptr) std::fclose(in);
  UpdataItemHeader item{};
  UpdataItemHeader_Decode(raw, &item);
  std::memcpy(g_imageDigest, item.aMd5, 16);
  return ok;
}

void UseEnvironment(bool realFlash) {
  UpdataEnvironment env;
  env.szCfgDir = g_dir + "/cfgfiles";
  env.szFlashToolFile = g_dir + "/update.flash";
  env.szDefaultTarDir = g_dir;
  env.szUnpackRoot = g_dir + "/unpack";
  env.pfnRunCommand = NoCommand;
  if (!realFlash) env.pfnWriteFileMtd = FailImmediately;
  Updata_SetEnvironment(env);
}

long CurrentRssKiB() {
  long pages = 0, resident = 0;
  FILE *f = std::fopen("/proc/self/statm", "r");
  if (f != nullptr) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

long PeakRssKiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

double Seconds(const timespec &a, const timespec &b) {
  return static_cast<double>(b.tv_sec - a.tv_sec) +
         static_cast<double>(b.tv_nsec - a.tv_nsec) / 1e9;
}

// ------------------------------------------------------------------ benchmarks
void BM_Md5sum(benchmark::State &state) {
  const std::string command = "md5sum '" + g_package + "'";
  for (auto _ : state) {
    timespec t0{}, t1{};
    const double cpu0 = ChildrenCpu();
    clock_gettime(CLOCK_MONOTONIC, &t0);
    FILE *p = popen(command.c_str(), "r");
    char line[256] = {};
    if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) state.SkipWithError("md5sum");
    if (p != nullptr) pclose(p);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    const double s = Seconds(t0, t1);
    state.SetIterationTime(s);
    KeepBest(&g_md5sumSeconds, s);
    KeepBest(&g_md5sumCpu, ChildrenCpu() - cpu0);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageSize);
}

void BM_Validate(benchmark::State &state) {
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  UseEnvironment(false);
  for (auto _ : state) {
    timespec t0{}, t1{}, c0{}, c1{};
    int handle = -1;
    std::fflush(stdout);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    clock_gettime(CLOCK_MONOTONIC, &t0);
    handle = mgr->CreateTaskFile(g_package.c_str());
    clock_gettime(CLOCK_MONOTONIC, &t1);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    if (handle < 0) {
      state.SkipWithError("package refused");
      break;
    }
    mgr->DestroyTask(handle);
    const double s = Seconds(t0, t1);
    state.SetIterationTime(s);
    KeepBest(&g_validateSeconds, s);
    KeepBest(&g_validateCpu, Seconds(c0, c1));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageSize);
}

void BM_ValidateAndInstall(benchmark::State &state) {
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  UseEnvironment(true);
  FlashDeviceOps previous = Flash_SetDeviceOps(&kNandOps);
  for (auto _ : state) {
    timespec t0{}, t1{};
    clock_gettime(CLOCK_MONOTONIC, &t0);
    int handle = mgr->CreateTaskFile(g_package.c_str());
    int st = 2, percent = 0;
    while (handle >= 0 && (st == 2 || st == 1) && mgr->GetTaskStatus(handle, &st, &percent) == 1)
      usleep(20000);
    if (handle >= 0) mgr->DestroyTask(handle);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    state.SetIterationTime(Seconds(t0, t1));
    if (handle < 0 || st != 0 || g_nand.written != kImageSize ||
        std::memcmp(g_nand.digest, g_imageDigest, 16) != 0) {
      state.SkipWithError("the image did not arrive intact");
      break;
    }
  }
  Flash_SetDeviceOps(&previous);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kImageSize);
}

BENCHMARK(BM_Md5sum)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ValidateAndInstall)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  char pattern[] = "/tmp/package_bench.XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  g_dir = pattern;
  g_package = g_dir + "/update.pkg";
  if (!MakePackage()) {
    std::fprintf(stderr, "cannot write the package in %s\n", g_dir.c_str());
    return 1;
  }
  // The manager's messages would drown the table; they go to a file of their own.
  const std::string log = g_dir + "/manager.log";
  const int saved = dup(STDOUT_FILENO);
  benchmark::Initialize(&argc, argv);
  UpdataSvrMgr::GetUpdataItem();
  // Warm the page cache, so both readers see the same file state.
  std::system(("cat '" + g_package + "' > /dev/null").c_str());
  const long idle = CurrentRssKiB();
  const long peakBefore = PeakRssKiB();
  std::fflush(stdout);
  int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(new std::ofstream("/dev/stderr"));
  dup2(logFd, STDOUT_FILENO);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  const long peak = PeakRssKiB();
  std::printf("package of %u MiB, one image for a NAND device\n", kImageSize >> 20);
  if (g_md5sumSeconds > 0 && g_validateSeconds > 0) {
    std::printf("wall clock: validation %.0f MB/s, md5sum %.0f MB/s: ratio %.2f (goal >= 0.90)\n",
                kImageSize / g_validateSeconds / 1e6, kImageSize / g_md5sumSeconds / 1e6,
                g_md5sumSeconds / g_validateSeconds);
  }
  if (g_md5sumCpu > 0 && g_validateCpu > 0) {
    std::printf("processor time: validation %.0f MB/s, md5sum %.0f MB/s: ratio %.2f\n",
                kImageSize / g_validateCpu / 1e6, kImageSize / g_md5sumCpu / 1e6,
                g_md5sumCpu / g_validateCpu);
  }
  std::printf(
      "resident size: idle %ld KiB, peak %ld KiB (peak before the run %ld KiB): "
      "%ld KiB above idle (goal < 8192)\n",
      idle, peak, peakBefore, peak - idle);
  std::string cleanup = "rm -rf '" + g_dir + "'";
  std::system(cleanup.c_str());
  return 0;
}
