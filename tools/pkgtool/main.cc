// updatepkg: builds, inspects, signs and verifies camera update packages.
//
// Exit status: 0 success (verify: the signature is valid); 1 the work failed (build,
// sign), the package is not valid (inspect) or its signature is not (verify); 2 bad
// input (usage, unreadable package or key).
#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "package/package.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitInput = 2;

constexpr const char *kItemHelp =
    "ITEM: type=T,src=FILE[,path=/abs/path][,name=PARTITION][,mtd=N][,nocheck]\n"
    "  T: 1,2,4,5 image for mtd0,3,4,2; 8 file (path=); 9 tar.gz archive;\n"
    "     20 image by partition name (name=); 21 image for mtd N (mtd=); 22 upflash";

int Fail(int code, const std::string &message) {
  std::fprintf(stderr, "updatepkg: %s\n", message.c_str());
  return code;
}

// Board types and items are parsed here rather than by CLI11's validators so that the
// messages name the field at fault in the tool's own words.
int Build(const std::string &output, const std::vector<std::string> &boards,
          const std::vector<std::string> &items, bool clearConfig, const std::string &typeMark) {
  PackageSpec spec;
  spec.clearConfig = clearConfig;
  for (const auto &text : boards) {
    std::uint32_t board = 0;
    if (!Package_ParseNumber(text, &board))
      return Fail(kExitInput, "bad board type \"" + text + "\"");
    spec.boards.push_back(board);
  }
  if (!typeMark.empty() && !Package_ParseNumber(typeMark, &spec.typeMark))
    return Fail(kExitInput, "bad type mark \"" + typeMark + "\"");
  for (const auto &text : items) {
    PackageItemSpec item;
    std::string error;
    if (Package_ParseItem(text, &item, &error) != 0) return Fail(kExitInput, error);
    spec.items.push_back(item);
  }
  std::string error;
  if (Package_Build(spec, output, &error) != 0) return Fail(kExitFailed, error);
  return 0;
}

// The inspector's report, then what the signature item says: which key signed (its
// fingerprint), so that the reader can compare it with the key a camera was built with.
int Inspect(const std::string &package) {
  const int rc = Package_Inspect(package, stdout);
  std::string fingerprint;
  switch (Package_SignatureInfo(package, &fingerprint)) {
    case 1:
      if (fingerprint.empty())
        std::printf("signature: malformed (a camera that requires a key refuses the package)\n");
      else
        std::printf("signature: Ed25519, key fingerprint %s\n", fingerprint.c_str());
      break;
    case 0:
      std::printf("signature: none (an unsigned package)\n");
      break;
    default:
      break;  // unreadable: the inspector has said so
  }
  return rc;
}

int Main(int argc, char **argv) {
  CLI::App app{"updatepkg: build, inspect, sign and verify camera update packages"};
  app.require_subcommand(1);

  auto *build = app.add_subcommand("build", "Build a package from images, files and archives");
  build->footer(kItemHelp);
  std::string output, typeMark;
  std::vector<std::string> boards, items;
  bool clearConfig = false;
  build->add_option("-o", output, "The package to write")->required();
  build->add_option("-b", boards, "A board type the package is for (decimal or 0x...), 1 to 256")
      ->take_all();
  build->add_flag("--clear-config", clearConfig,
                  "The camera removes its configuration files after the update");
  build->add_option("--type-mark", typeMark, "Package type mark (not 0; default 1)");
  build->add_option("-i", items, "An item, installed in the order given, 1 to 32 (see below)")
      ->take_all();

  auto *inspect = app.add_subcommand(
      "inspect", "Show a package's header, board types, items and signature, and check it");
  std::string package;
  inspect->add_option("PACKAGE", package, "The package")->required();

  auto *sign =
      app.add_subcommand("sign", "Sign a package (Ed25519); an existing signature is replaced");
  std::string key;
  sign->add_option("--key", key, "Private key (PEM, openssl genpkey -algorithm ed25519)")
      ->required();
  sign->add_option("-o", output, "The signed package to write")->required();
  sign->add_option("PACKAGE", package, "The package to sign")->required();

  auto *verify = app.add_subcommand(
      "verify",
      "Check a package's signature against a public key (exit 0 valid, 1 not, 2 bad input)");
  verify->add_option("--key", key, "Public key (PEM, openssl pkey -pubout)")->required();
  verify->add_option("PACKAGE", package, "The package")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitInput;
  }

  if (build->parsed()) return Build(output, boards, items, clearConfig, typeMark);
  if (inspect->parsed()) return Inspect(package);
  if (sign->parsed()) {
    std::string error;
    if (Package_Sign(package, output, key, &error) != 0) return Fail(kExitFailed, error);
    std::string fingerprint;
    if (Package_KeyFingerprint(key, &fingerprint) == 0)
      std::printf("%s: signed with key %s\n", output.c_str(), fingerprint.c_str());
    return 0;
  }
  if (verify->parsed()) {
    std::string reason;
    const int rc = Package_Verify(package, key, &reason);
    if (rc == 0) {
      std::string fingerprint;
      Package_KeyFingerprint(key, &fingerprint);
      std::printf("%s: signature valid (key %s)\n", package.c_str(), fingerprint.c_str());
      return 0;
    }
    return Fail(rc == 1 ? kExitFailed : kExitInput, package + ": " + reason);
  }
  return kExitInput;
}

}  // namespace

// A failure nobody foresaw (out of memory, a library exception) still ends with a
// message and an exit status, never with an abort.
int main(int argc, char **argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "updatepkg: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "updatepkg: unexpected failure\n");
  }
  return kExitFailed;
}
