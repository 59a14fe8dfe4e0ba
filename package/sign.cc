// Signing and verifying packages on the host, with OpenSSL's libcrypto. The bytes that
// are hashed are chosen by UpdataSignedWalk, as on the camera; the package is read
// from its file piece by piece, so its size does not matter.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "package/package.h"

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
struct MdFree {
  void operator()(EVP_MD_CTX *c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdFree>;

bool ReadAt(std::FILE *f, std::uint64_t offset, unsigned char *out, std::size_t size) {
  return fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 &&
         std::fread(out, 1, size, f) == size;
}

// The start of a package: header, board list and offsets table as stored, and the
// file's size; each item's header and data are read as they are walked.
struct Layout {
  unsigned char header[kUpdataPackageHeaderSize] = {};
  UpdataPackageHeader h{};
  std::vector<unsigned char> boards;
  std::vector<unsigned char> table;
  std::vector<std::uint32_t> offsets;
  std::uint64_t size = 0;
};

// Reads and checks the structure the camera relies on; an error text, or empty.
std::string ReadLayout(std::FILE *f, Layout *p) {
  if (fseeko(f, 0, SEEK_END) != 0) return "cannot read the package";
  p->size = static_cast<std::uint64_t>(ftello(f));
  if (!ReadAt(f, 0, p->header, sizeof p->header)) return "not a package: too short";
  UpdataPackageHeader_Decode(p->header, &p->h);
  const UpdataPackageHeader &h = p->h;
  if (h.uPackMagic != kUpdataPackMagic) return "not a package: wrong magic";
  if (h.uPackageNum < 1 || h.uPackageNum > kUpdataMaxItems)
    return "not a package: item count " + std::to_string(h.uPackageNum);
  if (h.uBoardNum < 1 || h.uBoardNum > kUpdataMaxBoards)
    return "not a package: board count " + std::to_string(h.uBoardNum);
  p->boards.resize(std::size_t{4} * h.uBoardNum);
  p->table.resize(std::size_t{4} * h.uPackageNum);
  if (!ReadAt(f, h.uBoardTypeOffset, p->boards.data(), p->boards.size()) ||
      !ReadAt(f, h.uPackageOffsetsOffset, p->table.data(), p->table.size()))
    return "not a package: its lists lie past its end";
  for (std::uint32_t j = 0; j < h.uPackageNum; ++j)
    p->offsets.push_back(Updata_GetLe32(p->table.data() + std::size_t{4} * j));
  return "";
}

// Reads item j's header and checks that it and its data lie within the file.
std::string ReadItem(std::FILE *f, const Layout &p, std::uint32_t j,
                     unsigned char raw[kUpdataItemHeaderSize], UpdataItemHeader *item) {
  if (!ReadAt(f, p.offsets[j], raw, kUpdataItemHeaderSize))
    return "not a package: item " + std::to_string(j) + " lies past its end";
  UpdataItemHeader_Decode(raw, item);
  if (item->uMagicNumber != kUpdataItemMagic)
    return "not a package: item " + std::to_string(j) + " has a wrong magic";
  if (std::uint64_t{p.offsets[j]} + kUpdataItemHeaderSize + item->uLength > p.size)
    return "not a package: item " + std::to_string(j) + " runs past its end";
  return "";
}

// Walks the whole package through walk (data only where it asks for it); an error
// text, or empty. only_signatures: covered data is skipped (nothing is hashed).
std::string Walk(std::FILE *f, const Layout &p, UpdataSignedWalk *walk, bool only_signatures) {
  walk->Start(p.header, p.boards.data(), p.h.uBoardNum, p.table.data(), p.h.uPackageNum);
  std::vector<unsigned char> buffer(65536);
  for (std::uint32_t j = 0; j < p.h.uPackageNum; ++j) {
    unsigned char raw[kUpdataItemHeaderSize];
    UpdataItemHeader item{};
    std::string error = ReadItem(f, p, j, raw, &item);
    if (!error.empty()) return error;
    if (!walk->Item(raw)) continue;
    if (only_signatures && item.UpdataType != kUpdataSignature) continue;
    std::uint64_t remaining = item.uLength;
    while (remaining > 0) {
      const std::size_t piece = remaining < buffer.size() ? remaining : buffer.size();
      if (std::fread(buffer.data(), 1, piece, f) != piece) return "cannot read the package";
      walk->Data(buffer.data(), piece);
      remaining -= piece;
    }
  }
  return "";
}

void HashSink(void *context, const unsigned char *bytes, std::size_t size) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX *>(context), bytes, size);
}
void NoSink(void *, const unsigned char *, std::size_t) {}

// The SHA-512 of the covered bytes into digest, and the walk's findings in *walk.
std::string Digest(std::FILE *f, const Layout &p, EVP_MD_CTX *md, UpdataSignedWalk *walk,
                   unsigned char digest[64]) {
  if (EVP_DigestInit_ex(md, EVP_sha512(), nullptr) != 1) return "SHA-512 is not available";
  std::string error = Walk(f, p, walk, false);
  if (!error.empty()) return error;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(md, digest, &length) != 1 || length != 64)
    return "SHA-512 is not available";
  return "";
}

bool Verify(const unsigned char key[32], const unsigned char *message, std::size_t size,
            const unsigned char signature[64]) {
  Key pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key, 32));
  MdCtx ctx(EVP_MD_CTX_new());
  return pkey && ctx &&
         EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature, 64, message, size) == 1;
}

void Sha256(const unsigned char *bytes, std::size_t size, unsigned char digest[32]) {
  unsigned int length = 0;
  if (EVP_Digest(bytes, size, digest, &length, EVP_sha256(), nullptr) != 1)
    std::memset(digest, 0, 32);
}

// A PEM file's Ed25519 key: the private key when there is one (want_private), else
// the public key from a public or a private key file.
Key ReadKey(const std::string &pem, bool want_private, std::string *error) {
  File f(std::fopen(pem.c_str(), "rb"));
  if (!f) {
    *error = "cannot open the key " + pem;
    return nullptr;
  }
  Key key(PEM_read_PrivateKey(f.get(), nullptr, nullptr, nullptr));
  if (!key && !want_private) {
    std::rewind(f.get());
    key.reset(PEM_read_PUBKEY(f.get(), nullptr, nullptr, nullptr));
  }
  if (!key) {
    *error = want_private ? "not an Ed25519 private key in PEM form: " + pem
                          : "not an Ed25519 key in PEM form: " + pem;
    return nullptr;
  }
  if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    *error = "not an Ed25519 key: " + pem;
    return nullptr;
  }
  return key;
}

bool RawPublicKey(EVP_PKEY *key, unsigned char raw[32]) {
  std::size_t length = 32;
  return EVP_PKEY_get_raw_public_key(key, raw, &length) == 1 && length == 32;
}

bool CopyRange(std::FILE *from, std::uint64_t offset, std::uint64_t size, std::FILE *to) {
  if (fseeko(from, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  std::vector<unsigned char> buffer(65536);
  while (size > 0) {
    const std::size_t piece = size < buffer.size() ? size : buffer.size();
    if (std::fread(buffer.data(), 1, piece, from) != piece) return false;
    if (std::fwrite(buffer.data(), 1, piece, to) != piece) return false;
    size -= piece;
  }
  return true;
}

// Writes the package of in without its signature items and with one more table entry,
// for the signature item that goes after everything else; the offset of that entry in
// *signatureAt. An error text, or empty.
std::string WriteUnsigned(std::FILE *in, const Layout &p, std::FILE *out,
                          std::uint64_t *signatureAt) {
  std::vector<std::uint32_t> keep;
  std::vector<UpdataItemHeader> items;
  for (std::uint32_t j = 0; j < p.h.uPackageNum; ++j) {
    unsigned char raw[kUpdataItemHeaderSize];
    UpdataItemHeader item{};
    std::string error = ReadItem(in, p, j, raw, &item);
    if (!error.empty()) return error;
    if (item.UpdataType == kUpdataSignature) continue;
    keep.push_back(j);
    items.push_back(item);
  }
  if (keep.empty()) return "not a package: it holds nothing but signatures";
  if (keep.size() >= kUpdataMaxItems)
    return "the package already holds " + std::to_string(keep.size()) +
           " items, no room for a signature";
  UpdataPackageHeader h = p.h;
  h.uBoardTypeOffset = kUpdataPackageHeaderSize;
  h.uPackageOffsetsOffset = h.uBoardTypeOffset + 4 * h.uBoardNum;
  h.uPackageNum = static_cast<std::uint32_t>(keep.size()) + 1;
  std::vector<unsigned char> head(h.uPackageOffsetsOffset + std::size_t{4} * h.uPackageNum);
  UpdataPackageHeader_Encode(h, head.data());
  std::memcpy(head.data() + h.uBoardTypeOffset, p.boards.data(), p.boards.size());
  std::uint64_t at = head.size();
  for (std::size_t k = 0; k <= keep.size(); ++k) {
    if (at > 0xFFFFFFFFull) return "the signed package would pass 4 GiB";
    Updata_PutLe32(head.data() + h.uPackageOffsetsOffset + 4 * k, static_cast<std::uint32_t>(at));
    if (k < keep.size()) at += kUpdataItemHeaderSize + std::uint64_t{items[k].uLength};
  }
  *signatureAt = at;
  if (std::fwrite(head.data(), 1, head.size(), out) != head.size()) return "cannot write";
  for (std::uint32_t j : keep) {
    unsigned char raw[kUpdataItemHeaderSize];
    UpdataItemHeader item{};
    ReadItem(in, p, j, raw, &item);
    if (!CopyRange(in, p.offsets[j], kUpdataItemHeaderSize + std::uint64_t{item.uLength}, out))
      return "cannot copy item " + std::to_string(j);
  }
  return "";
}

}  // namespace

int Package_Sign(const std::string &in, const std::string &out, const std::string &private_key_pem,
                 std::string *error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  Key key = ReadKey(private_key_pem, true, error);
  if (!key) return -1;
  unsigned char publicKey[32];
  if (!RawPublicKey(key.get(), publicKey)) {
    *error = "cannot take the public key of " + private_key_pem;
    return -1;
  }
  File input(std::fopen(in.c_str(), "rb"));
  if (!input) {
    *error = "cannot open " + in;
    return -1;
  }
  Layout p;
  *error = ReadLayout(input.get(), &p);
  if (!error->empty()) return -1;

  // The signed package takes shape beside out and replaces it only when complete, so
  // in and out may be the same file.
  std::string temp = out + ".XXXXXX";
  const int fd = mkstemp(temp.data());
  if (fd < 0) {
    *error = "cannot create a file beside " + out;
    return -1;
  }
  File output(fdopen(fd, "w+b"));
  auto fail = [&](const std::string &text) {
    *error = text;
    output.reset();
    std::remove(temp.c_str());
    return -1;
  };
  if (!output) {
    ::close(fd);
    return fail("cannot create a file beside " + out);
  }
  std::uint64_t signatureAt = 0;
  std::string problem = WriteUnsigned(input.get(), p, output.get(), &signatureAt);
  if (!problem.empty()) return fail(problem);
  if (std::fflush(output.get()) != 0) return fail("cannot write " + out);

  // The signature item goes in first with empty data, so the digest is then taken
  // from the whole package as written, the way the camera will read it (neither the
  // item's header nor its data is covered; its table entry is).
  unsigned char itemRaw[kUpdataItemHeaderSize] = {};
  unsigned char data[kUpdataSignatureLength] = {};
  UpdataItemHeader item{};
  item.uMagicNumber = kUpdataItemMagic;
  item.UpdataType = kUpdataSignature;
  item.uLength = kUpdataSignatureLength;
  auto writeItem = [&]() {
    UpdataItemHeader_Encode(item, itemRaw);
    return fseeko(output.get(), static_cast<off_t>(signatureAt), SEEK_SET) == 0 &&
           std::fwrite(itemRaw, 1, sizeof itemRaw, output.get()) == sizeof itemRaw &&
           std::fwrite(data, 1, sizeof data, output.get()) == sizeof data &&
           std::fflush(output.get()) == 0;
  };
  if (!writeItem()) return fail("cannot write " + out);
  Layout written;
  problem = ReadLayout(output.get(), &written);
  MdCtx md(EVP_MD_CTX_new());
  if (problem.empty() && !md) problem = "out of memory";
  UpdataSignedWalk walk(HashSink, md.get());
  unsigned char digest[64];
  if (problem.empty()) problem = Digest(output.get(), written, md.get(), &walk, digest);
  if (!problem.empty()) return fail(problem);
  unsigned char message[kUpdataSignedMessageSize];
  UpdataSignedWalk::Message(digest, message);
  MdCtx signer(EVP_MD_CTX_new());
  std::size_t signatureLength = 64;
  if (!signer || EVP_DigestSignInit(signer.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(signer.get(), data + kUpdataSignatureSigOffset, &signatureLength, message,
                     sizeof message) != 1 ||
      signatureLength != 64)
    return fail("signing failed");
  Updata_PutLe32(data, kUpdataSignatureMagic);
  Updata_PutLe32(data + 4, kUpdataSignatureEd25519);
  std::memcpy(data + kUpdataSignatureKeyOffset, publicKey, 32);

  // Its MD5 keeps every existing check of the camera meaningful for it too.
  Md5Context *md5 = nullptr;
  if (Common_Md5_Create(&md5) != 0) return fail("out of memory");
  Common_Md5_Update(md5, data, sizeof data);
  Common_Md5_Final(md5, item.aMd5, nullptr);
  Common_Md5_Destroy(&md5);
  if (!writeItem() || fsync(fileno(output.get())) != 0) return fail("cannot write " + out);
  // A new file is created with 0600; the package keeps ordinary permissions.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  fchmod(fileno(output.get()), 0666 & ~mask);
  output.reset();
  if (std::rename(temp.c_str(), out.c_str()) != 0) {
    std::remove(temp.c_str());
    *error = "cannot write " + out;
    return -1;
  }
  return 0;
}

int Package_Verify(const std::string &package, const std::string &public_key_pem,
                   std::string *reason) {
  std::string ignored;
  if (reason == nullptr) reason = &ignored;
  Key key = ReadKey(public_key_pem, false, reason);
  if (!key) return 2;
  unsigned char publicKey[32];
  if (!RawPublicKey(key.get(), publicKey)) {
    *reason = "cannot take the public key of " + public_key_pem;
    return 2;
  }
  File f(std::fopen(package.c_str(), "rb"));
  if (!f) {
    *reason = "cannot open " + package;
    return 2;
  }
  Layout p;
  *reason = ReadLayout(f.get(), &p);
  if (!reason->empty()) return 2;
  MdCtx md(EVP_MD_CTX_new());
  if (!md) {
    *reason = "out of memory";
    return 2;
  }
  UpdataSignedWalk walk(HashSink, md.get());
  unsigned char digest[64];
  *reason = Digest(f.get(), p, md.get(), &walk, digest);
  if (!reason->empty()) return 2;
  *reason = walk.Verdict(digest, publicKey, {Verify, Sha256});
  return reason->empty() ? 0 : 1;
}

int Package_SignatureInfo(const std::string &package, std::string *fingerprint) {
  File f(std::fopen(package.c_str(), "rb"));
  if (!f) return -1;
  Layout p;
  if (!ReadLayout(f.get(), &p).empty()) return -1;
  UpdataSignedWalk walk(NoSink, nullptr);
  if (!Walk(f.get(), p, &walk, true).empty()) return -1;
  if (walk.Signatures() == 0) return 0;
  if (fingerprint != nullptr) {
    fingerprint->clear();
    if (walk.WellFormed()) {
      unsigned char hash[32];
      Sha256(walk.SignerKey(), 32, hash);
      *fingerprint = UpdataSignedWalk::Fingerprint(hash);
    }
  }
  return 1;
}

int Package_KeyFingerprint(const std::string &pem, std::string *fingerprint) {
  std::string error;
  Key key = ReadKey(pem, false, &error);
  unsigned char raw[32];
  if (!key || !RawPublicKey(key.get(), raw)) return -1;
  unsigned char hash[32];
  Sha256(raw, sizeof raw, hash);
  if (fingerprint != nullptr) *fingerprint = UpdataSignedWalk::Fingerprint(hash);
  return 0;
}
