// Helpers particular to the manager's tests (the generic ones come from test_support): a command
// runner that really runs commands and records them, and stand-in flash writers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "package/package.h"
#include "testenv/support/test_support.h"

namespace package_test {

using test_support::Exists;
using test_support::ReadFile;
using test_support::ScratchDir;
using test_support::WriteFile;

// Bytes of a package file, to damage them by hand.
struct PackageBytes {
  std::string bytes;
  std::uint32_t Get(std::size_t at) const {
    return Updata_GetLe32(reinterpret_cast<const unsigned char *>(bytes.data()) + at);
  }
  void Put(std::size_t at, std::uint32_t value) {
    Updata_PutLe32(reinterpret_cast<unsigned char *>(bytes.data()) + at, value);
  }
  // Offset of item j's header, from the offsets table.
  std::uint32_t Item(std::uint32_t j) const { return Get(Get(32) + 4 * j); }
};

// The commands the manager ran, in order; each is also run by /bin/sh, as the
// command server would.
struct Recorder {
  std::mutex lock;
  std::vector<std::string> commands;
  bool run = true;
};
inline Recorder &Commands() {
  static Recorder recorder;
  return recorder;
}
inline int RecordAndRun(const char *command) {
  Recorder &r = Commands();
  bool run = false;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.commands.push_back(command);
    run = r.run;
  }
  if (run) std::system(command);
  return 0;
}
inline std::vector<std::string> TakeCommands() {
  Recorder &r = Commands();
  std::lock_guard<std::mutex> guard(r.lock);
  std::vector<std::string> out;
  out.swap(r.commands);
  return out;
}

// An environment under a scratch directory: configuration directory, archive
// directory, flash-tool file and unpack root, all inside root.
inline UpdataEnvironment ScratchEnvironment(const std::string &root) {
  UpdataEnvironment env;
  for (const char *dir : {"/cfgfiles", "/rootdir", "/unpack", "/dev"})
    ::mkdir((root + dir).c_str(), 0755);
  env.szCfgDir = root + "/cfgfiles";
  env.szDefaultTarDir = root + "/rootdir";
  env.szUnpackRoot = root + "/unpack";
  env.szFlashToolFile = root + "/dev/update.flash";
  env.pfnRunCommand = RecordAndRun;
  return env;
}

// The platform's flash tool stands in as a script, first on the PATH, that keeps what
// it was given as dir/flashed.bin. Returns the PATH before, for the test to put back.
inline std::string PutFlashToolOnPath(const ScratchDir &dir) {
  const std::string bin = dir / "bin";
  ::mkdir(bin.c_str(), 0755);
  WriteFile(bin + "/upflash", "#!/bin/sh\ncp \"$1\" '" + dir / "flashed.bin" + "'\n");
  ::chmod((bin + "/upflash").c_str(), 0755);
  std::string path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + path).c_str(), 1);
  return path;
}

// Runs the task of handle to its end: the last state and percent seen.
inline void WaitForTask(UpdataSvrMgr *mgr, int handle, int *state, int *percent) {
  for (int i = 0; i < 60000; ++i) {
    ASSERT_EQ(mgr->GetTaskStatus(handle, state, percent), 1);
    if (*state == 0 || *state == -1) return;
    // A package with nothing to install stays at state 1; its worker ends at once.
    if (*state == 1 && i > 200) return;
    usleep(1000);
  }
  FAIL() << "task did not end";
}

inline PackageItemSpec Item(std::uint32_t type, const std::string &source,
                            const std::string &path = "", const std::string &name = "",
                            std::uint32_t mtd = 0) {
  PackageItemSpec item;
  item.type = type;
  item.source = source;
  item.path = path;
  item.name = name;
  item.mtd = mtd;
  return item;
}

}  // namespace package_test

namespace package_test {

// Stand-in flash writers: they take the image as the real ones would (from the stream
// or memory) and record it; devices above 5 are refused as the real writers do.
struct FlashCall {
  std::string kind;  // "file", "memory", "file-name", "memory-name"
  unsigned mtd = 0;
  std::string name;
  std::string data;
};
struct FlashStub {
  std::mutex lock;
  std::vector<FlashCall> calls;
  std::function<void()> onWrite;  // runs inside each write, e.g. to hold the worker
  int step = 0;
  int percent = 0;
  int progressResult = 0;
};
inline FlashStub &Flash() {
  static FlashStub stub;
  return stub;
}
// Runs the test's hook first, as a writer busy erasing would hold the worker before it
// reads any of the image.
inline void StubHook() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(Flash().lock);
    hook = Flash().onWrite;
  }
  if (hook) hook();
}
inline int StubRecord(FlashCall call, bool ok) {
  FlashStub &f = Flash();
  std::lock_guard<std::mutex> guard(f.lock);
  f.calls.push_back(std::move(call));
  return ok ? 0 : -1;
}
inline int StubWriteFileMtd(unsigned mtd, FILE *stream, unsigned size, unsigned, unsigned) {
  if (mtd > 5) return -1;
  StubHook();
  std::string data(size, '\0');
  bool ok = size == 0 || std::fread(data.data(), 1, size, stream) == size;
  return StubRecord({"file", mtd, "", data}, ok);
}
inline int StubWriteMtd(unsigned mtd, const void *bytes, int size, unsigned, unsigned) {
  if (mtd > 5) return -1;
  StubHook();
  return StubRecord({"memory", mtd, "", std::string(static_cast<const char *>(bytes), size)}, true);
}
inline int StubWriteFileMtdByName(const char *name, FILE *stream, unsigned size, unsigned,
                                  unsigned) {
  StubHook();
  std::string data(size, '\0');
  bool ok = size == 0 || std::fread(data.data(), 1, size, stream) == size;
  return StubRecord({"file-name", 0, name, data}, ok);
}
inline int StubWriteMtdByName(const char *name, const void *bytes, int size, unsigned, unsigned) {
  StubHook();
  return StubRecord({"memory-name", 0, name, std::string(static_cast<const char *>(bytes), size)},
                    true);
}
inline int StubProgress(int *step, int *percent) {
  FlashStub &f = Flash();
  std::lock_guard<std::mutex> guard(f.lock);
  *step = f.step;
  *percent = f.percent;
  return f.progressResult;
}
inline std::vector<FlashCall> TakeFlashCalls() {
  FlashStub &f = Flash();
  std::lock_guard<std::mutex> guard(f.lock);
  std::vector<FlashCall> out;
  out.swap(f.calls);
  return out;
}
inline void ResetFlash() {
  TakeFlashCalls();
  FlashStub &f = Flash();
  std::lock_guard<std::mutex> guard(f.lock);
  f.onWrite = nullptr;
  f.step = 0;
  f.percent = 0;
  f.progressResult = 0;
}
inline void UseFlashStubs(UpdataEnvironment *env) {
  env->pfnWriteFileMtd = StubWriteFileMtd;
  env->pfnWriteMtd = StubWriteMtd;
  env->pfnWriteFileMtdByName = StubWriteFileMtdByName;
  env->pfnWriteMtdByName = StubWriteMtdByName;
  env->pfnGetProgress = StubProgress;
}

// Puts a scratch environment under root with the flash stubs in effect, and clears
// the flash calls and commands an earlier test left.
inline UpdataEnvironment UseStubbedEnvironment(const std::string &root) {
  UpdataEnvironment env = ScratchEnvironment(root);
  UseFlashStubs(&env);
  Updata_SetEnvironment(env);
  ResetFlash();
  TakeCommands();
  return env;
}

// Standard output of a call, with the manager's messages in it.
template <typename F>
std::string Output(F &&call) {
  return test_support::Capture(std::forward<F>(call)).out;
}

}  // namespace package_test
