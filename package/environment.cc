// The device paths and outside operations of the manager, and the shell quoting of
// the values it puts into commands.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/cmd.h"
#include "flash/flash.h"
#include "package/internal.h"
#include "package/package.h"

namespace {

FILE *OpenItemFile(const char *path) { return std::fopen(path, "wb+e"); }

int CommitItemFile(const char *temp, const char *path, int keep) {
  if (!keep) return std::remove(temp);
  // The new file takes the place of the old one as it was: same mode, same owner.
  struct stat old {};
  if (::stat(path, &old) == 0) {
    (void)::chown(temp, old.st_uid, old.st_gid);  // before chmod, which it would undo
    (void)::chmod(temp, old.st_mode & 07777);
  }
  return std::rename(temp, path);
}

// Without this the rename can reach the disk before the data: after a power cut the
// path would hold an empty or partial new file where the old one was.
int FlushItemFile(FILE *file) {
  if (std::fflush(file) != 0) return -1;
  return ::fsync(fileno(file));
}

UpdataEnvironment MakeDefaults() {
  UpdataEnvironment env;
  env.pfnOpenItemFile = OpenItemFile;
  env.pfnCommitItemFile = CommitItemFile;
  env.pfnFlushItemFile = FlushItemFile;
  env.pfnRunCommand = MySys_Cmd;
  env.pfnWriteFileMtd = Zelt_update_Flash_WriteFileMtd;
  env.pfnWriteMtd = Zelt_update_Flash_WriteMtd;
  env.pfnWriteFileMtdByName = Zelt_update_Flash_WriteFileMtdByName;
  env.pfnWriteMtdByName = Zelt_update_Flash_WriteMtdByName;
  env.pfnGetProgress = Zelt_update_Flash_GetProgress;
  return env;
}

UpdataEnvironment &Current() {
  static UpdataEnvironment env = MakeDefaults();
  return env;
}

}  // namespace

void Updata_SetEnvironment(const UpdataEnvironment &environment) {
  UpdataEnvironment env = environment;
  const UpdataEnvironment defaults = MakeDefaults();
  if (env.pfnOpenItemFile == nullptr) env.pfnOpenItemFile = defaults.pfnOpenItemFile;
  if (env.pfnCommitItemFile == nullptr) env.pfnCommitItemFile = defaults.pfnCommitItemFile;
  if (env.pfnFlushItemFile == nullptr) env.pfnFlushItemFile = defaults.pfnFlushItemFile;
  if (env.pfnRunCommand == nullptr) env.pfnRunCommand = defaults.pfnRunCommand;
  if (env.pfnWriteFileMtd == nullptr) env.pfnWriteFileMtd = defaults.pfnWriteFileMtd;
  if (env.pfnWriteMtd == nullptr) env.pfnWriteMtd = defaults.pfnWriteMtd;
  if (env.pfnWriteFileMtdByName == nullptr)
    env.pfnWriteFileMtdByName = defaults.pfnWriteFileMtdByName;
  if (env.pfnWriteMtdByName == nullptr) env.pfnWriteMtdByName = defaults.pfnWriteMtdByName;
  if (env.pfnGetProgress == nullptr) env.pfnGetProgress = defaults.pfnGetProgress;
  Current() = env;
}

const UpdataEnvironment &Updata_GetEnvironment() { return Current(); }

std::string Updata_ShellWord(const std::string &word) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
           c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@' ||
           c == '%';
  };
  bool allPlain = !word.empty();
  for (char c : word) allPlain = allPlain && plain(c);
  // A word made only of characters the shell never interprets reads the same quoted
  // or not; leaving it bare keeps the commands in the logs as they have always been.
  return allPlain ? word : Common_ShellQuote(word);
}

namespace updata_detail {

int RunCommand(const std::string &command) {
  auto run = Current().pfnRunCommand;
  return run != nullptr ? run(command.c_str()) : -1;
}

std::string PathWord(const std::string &path) {
  // A relative path that starts with "-" would be taken for an option.
  return Updata_ShellWord(!path.empty() && path[0] == '-' ? "./" + path : path);
}

}  // namespace updata_detail
