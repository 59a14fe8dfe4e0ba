// flashtime: times one write of an image into an MTD partition on the camera, by our
// writers or by another program, for testenv/armvm/flash_ratio.sh.
//
//   flashtime nandpage|generic MTD IMAGE    our NAND page writer / generic writer
//   flashtime run PROGRAM ARG... [-- PROGRAM ARG...]...
//                                           programs (mtd-utils' flash_erase and
//                                           nandwrite), one after the other
//   flashtime withoob IMAGE OUT             IMAGE with an all-0xFF OOB area after
//                                           every 2 KiB page, for nandwrite -o
//
// Our writers erase what the image covers and write it, as an update does. Prints
// "flashtime: N ms", the wall-clock time, last; for our writers also the part of it
// spent in their pauses (they sleep 10 ms after every 512 KiB so that the rest of the
// camera stays responsive), "flashtime: N ms, pauses P ms". Exits non-zero when the
// write failed.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "flash/flash.h"

namespace {

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double g_pauseMs = 0;

// The real pause, timed: what the writers give away to the rest of the system.
void TimedPause(unsigned microseconds) {
  const double t0 = NowMs();
  Flash_RealDeviceOps().pfnPause(microseconds);
  g_pauseMs += NowMs() - t0;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: flashtime nandpage|generic MTD IMAGE | run PROGRAM ARG... | withoob IMAGE OUT\n");
  return 2;
}

// A run of one program after another, each to its end; the first failure ends it.
int RunPrograms(char **argv) {
  for (char **start = argv; *start != nullptr;) {
    char **end = start;
    while (*end != nullptr && std::strcmp(*end, "--") != 0) ++end;
    const bool more = *end != nullptr;
    *end = nullptr;
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
      execv(start[0], start);
      _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return -1;
    start = more ? end + 1 : end;
  }
  return 0;
}

}  // namespace

// The layout nandwrite -o reads: each page's data followed by its OOB area.
int WithOob(const char *in, const char *out) {
  FILE *src = std::fopen(in, "rb");
  FILE *dst = std::fopen(out, "wb");
  int rc = src != nullptr && dst != nullptr ? 0 : 1;
  unsigned char page[2048];
  unsigned char oob[64];
  std::memset(oob, 0xff, sizeof oob);
  std::size_t n = 0;
  while (rc == 0 && (n = std::fread(page, 1, sizeof page, src)) > 0) {
    if (n < sizeof page) std::memset(page + n, 0xff, sizeof page - n);
    if (std::fwrite(page, 1, sizeof page, dst) != sizeof page ||
        std::fwrite(oob, 1, sizeof oob, dst) != sizeof oob)
      rc = 1;
  }
  if (src != nullptr) std::fclose(src);
  if (dst != nullptr && std::fclose(dst) != 0) rc = 1;
  return rc;
}

int main(int argc, char **argv) {
  if (argc == 4 && std::strcmp(argv[1], "withoob") == 0) return WithOob(argv[2], argv[3]);
  if (argc < 3) return Usage();
  const bool run = std::strcmp(argv[1], "run") == 0;
  const bool nand = std::strcmp(argv[1], "nandpage") == 0;
  if (!run && !nand && std::strcmp(argv[1], "generic") != 0) return Usage();
  int rc = 0;
  double ms = 0;
  if (run) {
    const double t0 = NowMs();
    rc = RunPrograms(argv + 2);
    ms = NowMs() - t0;
  } else {
    if (argc != 4) return Usage();
    const unsigned mtd = static_cast<unsigned>(std::atoi(argv[2]));
    FILE *image = std::fopen(argv[3], "rb");
    struct stat st {};
    if (image == nullptr || fstat(fileno(image), &st) != 0) {
      std::perror(argv[3]);
      return 1;
    }
    constexpr unsigned kBlock = 128 * 1024;
    const unsigned size = static_cast<unsigned>(st.st_size);
    const unsigned erase = (size + kBlock - 1) / kBlock * kBlock;
    FlashDeviceOps ops = Flash_RealDeviceOps();
    ops.pfnPause = TimedPause;
    Flash_SetDeviceOps(&ops);
    const double t0 = NowMs();
    rc = nand ? Zelt_update_NandFlash_WriteFileMtd(mtd, image, static_cast<int>(size), 0, erase)
              : Zelt_update_Flash_WriteFileMtd(mtd, image, size, 0, erase);
    ms = NowMs() - t0;
    Flash_SetDeviceOps(nullptr);
    std::fclose(image);
    std::printf("flashtime: %.1f ms, pauses %.1f ms\n", ms, g_pauseMs);
  }
  std::printf("flashtime: %.1f ms\n", ms);
  return rc == 0 ? 0 : 1;
}
