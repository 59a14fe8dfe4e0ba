// updatepkg: builds and inspects camera update packages.
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/pkgtool/pkgbuild.h"

namespace {

void Usage() {
  std::fprintf(stderr,
               "usage: updatepkg build -o PACKAGE -b BOARD [-b BOARD]... [--clear-config]\n"
               "                       [--type-mark N] -i ITEM [-i ITEM]...\n"
               "       updatepkg inspect PACKAGE\n"
               "ITEM: type=T,src=FILE[,path=/abs/path][,name=PARTITION][,mtd=N][,nocheck]\n"
               "  T: 1,2,4,5 image for mtd0,3,4,2; 8 file (path=); 9 tar.gz archive;\n"
               "     20 image by partition name (name=); 21 image for mtd N (mtd=); 22 upflash\n");
}

int Build(int argc, char **argv) {
  pkgtool::PackageSpec spec;
  std::string output;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    std::string error;
    if (arg == "-o" && hasValue) {
      output = argv[++i];
    } else if (arg == "-b" && hasValue) {
      std::uint32_t board = 0;
      if (!pkgtool::ParseNumber(argv[++i], &board)) {
        std::fprintf(stderr, "updatepkg: bad board type \"%s\"\n", argv[i]);
        return 2;
      }
      spec.boards.push_back(board);
    } else if (arg == "--clear-config") {
      spec.clearConfig = true;
    } else if (arg == "--type-mark" && hasValue) {
      if (!pkgtool::ParseNumber(argv[++i], &spec.typeMark)) {
        std::fprintf(stderr, "updatepkg: bad type mark \"%s\"\n", argv[i]);
        return 2;
      }
    } else if (arg == "-i" && hasValue) {
      pkgtool::ItemSpec item;
      if (pkgtool::ParseItem(argv[++i], &item, &error) != 0) {
        std::fprintf(stderr, "updatepkg: %s\n", error.c_str());
        return 2;
      }
      spec.items.push_back(item);
    } else {
      Usage();
      return 2;
    }
  }
  if (output.empty()) {
    Usage();
    return 2;
  }
  std::string error;
  if (pkgtool::Build(spec, output, &error) != 0) {
    std::fprintf(stderr, "updatepkg: %s\n", error.c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc >= 2 && std::strcmp(argv[1], "build") == 0) return Build(argc, argv);
  if (argc == 3 && std::strcmp(argv[1], "inspect") == 0) return pkgtool::Inspect(argv[2], stdout);
  Usage();
  return 2;
}
