// Package files from outside: validation and installation of whatever a package file
// holds. Installation runs against stand-ins: no command is run, no flash device is
// opened, and file items land in anonymous temporary files, so a fuzzed package can
// never write to the host.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "fuzz/scratch.h"
#include "package/package.h"

namespace {

std::string g_package;

int NoCommand(const char *) { return 0; }
FILE *AnonymousFile(const char *) { return std::tmpfile(); }
// Nothing named by a package is renamed or removed on the host.
int NoCommit(const char *, const char *, int) { return 0; }

// Reads the image as the real writers would, so the stream moves the same way.
int ReadImage(FILE *stream, unsigned size) {
  static unsigned char sink[65536];
  while (size > 0) {
    unsigned piece = size < sizeof sink ? size : sizeof sink;
    if (std::fread(sink, 1, piece, stream) != piece) return -1;
    size -= piece;
  }
  return 0;
}
int WriteFileMtd(unsigned mtd, FILE *stream, unsigned size, unsigned, unsigned) {
  return mtd > 5 ? -1 : ReadImage(stream, size);
}
int WriteMtd(unsigned, const void *, int, unsigned, unsigned) { return -1; }
int WriteFileMtdByName(const char *name, FILE *stream, unsigned size, unsigned, unsigned) {
  return name == nullptr ? -1 : ReadImage(stream, size);
}
int WriteMtdByName(const char *, const void *, int, unsigned, unsigned) { return -1; }
int Progress(int *step, int *percent) {
  *step = 3;
  *percent = 50;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz_support::ScratchDir("package_fuzz");
  UpdataEnvironment env;
  env.szCfgDir = dir + "/cfgfiles";
  env.szFlashToolFile = dir + "/update.flash";
  env.szDefaultTarDir = dir;
  env.szUnpackRoot = dir + "/unpack";
  env.pfnOpenItemFile = AnonymousFile;
  env.pfnCommitItemFile = NoCommit;
  env.pfnRunCommand = NoCommand;
  env.pfnWriteFileMtd = WriteFileMtd;
  env.pfnWriteMtd = WriteMtd;
  env.pfnWriteFileMtdByName = WriteFileMtdByName;
  env.pfnWriteMtdByName = WriteMtdByName;
  env.pfnGetProgress = Progress;
  Updata_SetEnvironment(env);
  g_package = dir + "/package";
  // The manager reports on standard output; at fuzzing speed that is only noise
  // (PACKAGE_FUZZ_VERBOSE keeps it, to look at one input).
  if (getenv("PACKAGE_FUZZ_VERBOSE") == nullptr &&
      std::freopen("/dev/null", "w", stdout) == nullptr)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  UpdataSvrMgr *mgr = UpdataSvrMgr::GetUpdataItem();
  if (mgr == nullptr) abort();
  FILE *f = std::fopen(g_package.c_str(), "wb");
  if (f == nullptr) abort();
  if (size > 0 && std::fwrite(data, 1, size, f) != size) abort();
  std::fclose(f);
  // The expected board type comes from the header's first reserved word, which the
  // device never reads: 0 (any board) for the seeds, anything the fuzzer likes else.
  mgr->SetBoardType(size >= 12 ? Updata_GetLe32(data + 8) : 0);
  const int handle = mgr->CreateTaskFile(g_package.c_str());
  if (handle >= 0) {
    int state = 0, percent = 0;
    if (mgr->GetTaskStatus(handle, &state, &percent) != 1) abort();
    if (percent < 0 || percent > 100) abort();
    if (mgr->DestroyTask(handle) != 1) abort();
    if (mgr->GetTaskStatus(handle, &state, &percent) != 0) abort();
  }
  return 0;
}
