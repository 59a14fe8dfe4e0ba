// Replays fuzz inputs without libFuzzer, for builds where libFuzzer does not exist (the
// camera's armhf tree under qemu-arm): every file named, and every regular file in each
// directory named, goes once through the target's LLVMFuzzerTestOneInput, after
// LLVMFuzzerInitialize when the target has one. A crash ends the run as it would the
// fuzzer; otherwise prints how many inputs ran.
//
//   <name>_replay FILE|DIR...
#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int *argc, char ***argv);

namespace {

bool ReadWhole(const std::string &path, std::vector<std::uint8_t> *out) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  out->clear();
  std::uint8_t buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
    out->insert(out->end(), buffer, buffer + n);
  const bool ok = std::ferror(f) == 0;
  std::fclose(f);
  return ok;
}

// Regular files only; the order of a directory's entries does not matter.
void Collect(const std::string &path, std::vector<std::string> *files) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    files->push_back(path);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  DIR *dir = opendir(path.c_str());
  if (dir == nullptr) return;
  while (const dirent *e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = path + "/" + name;
    if (stat(child.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files->push_back(child);
  }
  closedir(dir);
}

}  // namespace

int main(int argc, char **argv) {
  if (LLVMFuzzerInitialize != nullptr) LLVMFuzzerInitialize(&argc, &argv);
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) Collect(argv[i], &files);
  // libFuzzer starts with the empty input too.
  static const std::uint8_t kNone = 0;
  LLVMFuzzerTestOneInput(&kNone, 0);
  std::vector<std::uint8_t> data;
  for (const auto &path : files) {
    if (!ReadWhole(path, &data)) {
      std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
      return 1;
    }
    // A copy of exactly the input's size, so a read past its end is a read past a
    // heap block, as under the fuzzer.
    std::vector<std::uint8_t> exact(data);
    LLVMFuzzerTestOneInput(exact.empty() ? &kNone : exact.data(), exact.size());
  }
  // Some targets silence standard output for their own logging.
  std::fprintf(stderr, "replay: %zu inputs ran without a crash\n", files.size() + 1);
  return 0;
}
