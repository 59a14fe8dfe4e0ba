// validtime: times the validation of an update package file on the camera, for
// testenv/armvm/signing_figures.sh. Built twice: "validtime" with the package library
// as the service has it without a signing key, "validtime_signed" with the keyed
// signature check, so the two differ only in what a signing key adds.
//
//   validtime PACKAGE ROUNDS
//   validtime_signed --hashes FILE      (the keyed build only)
//
// Each round creates a task from the file (CreateTaskFile: header, lists, every item's
// digest and, with a key, the SHA-512 of the covered bytes and the Ed25519 check, all
// in one read pass) and times that call alone, then lets the task end and releases it.
// The package should hold only items that are accepted without being written (type 3),
// so that the worker installs nothing. Prints "validtime: round N M ms" per round and
// "validtime: median M ms, peak RSS R kB" last; exits non-zero when a validation fails.
//
// --hashes times the digests alone over FILE in the validation's 10240-byte pieces:
// MD5 (what every build computes), SHA-512 (what the signature check adds), and for
// comparison SHA-256 and BLAKE2b from the same library; "validtime: hash NAME M ms".
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "common/md5.h"
#include "package/package.h"
#ifdef VALIDTIME_SODIUM
#include <sodium.h>
#endif

namespace {

double NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The process's peak resident set (VmHWM), in kB; -1 when unknown.
long PeakRssKb() {
  std::FILE *status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, status) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kb = std::atol(line + 6);
  std::fclose(status);
  return kb;
}

// Nothing the manager might run reaches the camera's command server.
int NoCommand(const char *) { return 0; }

#ifdef VALIDTIME_SODIUM
// Feeds FILE to a digest piece by piece; the time of the whole pass, reading included.
template <typename Update>
double TimePass(const char *path, Update update) {
  std::FILE *in = std::fopen(path, "rb");
  if (in == nullptr) return -1;
  static unsigned char piece[kUpdataReadBufSize];
  const double t0 = NowMs();
  std::size_t n = 0;
  while ((n = std::fread(piece, 1, sizeof piece, in)) > 0) update(piece, n);
  const double ms = NowMs() - t0;
  std::fclose(in);
  return ms;
}

int Hashes(const char *path) {
  if (sodium_init() < 0) return 1;
  unsigned char digest[64];
  Md5Context *md5 = nullptr;
  Common_Md5_Create(&md5);
  const double tMd5 = TimePass(path, [&](const unsigned char *b, std::size_t n) {
    Common_Md5_Update(md5, b, static_cast<int>(n));
  });
  Common_Md5_Final(md5, digest, nullptr);
  Common_Md5_Destroy(&md5);
  crypto_hash_sha512_state sha512;
  crypto_hash_sha512_init(&sha512);
  const double tSha512 = TimePass(path, [&](const unsigned char *b, std::size_t n) {
    crypto_hash_sha512_update(&sha512, b, n);
  });
  crypto_hash_sha512_final(&sha512, digest);
  crypto_hash_sha256_state sha256;
  crypto_hash_sha256_init(&sha256);
  const double tSha256 = TimePass(path, [&](const unsigned char *b, std::size_t n) {
    crypto_hash_sha256_update(&sha256, b, n);
  });
  crypto_hash_sha256_final(&sha256, digest);
  crypto_generichash_state blake;
  crypto_generichash_init(&blake, nullptr, 0, 64);
  const double tBlake = TimePass(path, [&](const unsigned char *b, std::size_t n) {
    crypto_generichash_update(&blake, b, n);
  });
  crypto_generichash_final(&blake, digest, 64);
  std::printf("validtime: hash md5 %.1f ms\nvalidtime: hash sha512 %.1f ms\n", tMd5, tSha512);
  std::printf("validtime: hash sha256 %.1f ms\nvalidtime: hash blake2b %.1f ms\n", tSha256, tBlake);
  return tMd5 < 0 ? 1 : 0;
}
#endif

}  // namespace

int main(int argc, char **argv) {
#ifdef VALIDTIME_SODIUM
  if (argc == 3 && std::strcmp(argv[1], "--hashes") == 0) return Hashes(argv[2]);
#endif
  if (argc != 3 || std::atoi(argv[2]) < 1) {
    std::fprintf(stderr, "usage: validtime PACKAGE ROUNDS\n");
    return 2;
  }
  UpdataEnvironment environment;
  environment.pfnRunCommand = NoCommand;
  Updata_SetEnvironment(environment);
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  if (mgr == nullptr) return 1;
  mgr->SetBoardType(0);
  std::vector<double> times;
  for (int round = 1; round <= std::atoi(argv[2]); ++round) {
    const double t0 = NowMs();
    const int handle = mgr->CreateTaskFile(argv[1]);
    const double ms = NowMs() - t0;
    if (handle < 0) {
      std::printf("validtime: round %d: the package was refused\n", round);
      return 1;
    }
    int state = 2, percent = 0;
    while (mgr->GetTaskStatus(handle, &state, &percent) == 1 && state == 2) usleep(10000);
    mgr->DestroyTask(handle);
    std::printf("validtime: round %d %.1f ms\n", round, ms);
    times.push_back(ms);
  }
  std::sort(times.begin(), times.end());
  std::printf("validtime: median %.1f ms, peak RSS %ld kB\n", times[times.size() / 2], PeakRssKb());
  return 0;
}
