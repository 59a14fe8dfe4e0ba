// The bytes a package's signature covers and the verdict on its signature items,
// shared by the camera's validation and the host tools so that both hash exactly the
// same bytes.
#include <cstring>
#include <string>

#include "package/package.h"

void UpdataSignedWalk::Start(const unsigned char *header, const unsigned char *boardList,
                             std::uint32_t boards, const unsigned char *offsets,
                             std::uint32_t items) {
  sink_(context_, header, kUpdataPackageHeaderSize);
  sink_(context_, boardList, std::size_t{4} * boards);
  // The table fixes the order and the number of the items, the signature's own entry
  // included.
  sink_(context_, offsets, std::size_t{4} * items);
}

bool UpdataSignedWalk::Item(const unsigned char *header) {
  UpdataItemHeader item{};
  UpdataItemHeader_Decode(header, &item);
  covered_ = false;
  keep_ = false;
  if (item.UpdataType == kUpdataSignature) {
    // A signature cannot sign itself; its header and data stay outside.
    if (signatures_++ == 0) {
      firstLength_ = item.uLength;
      kept_ = 0;
      keep_ = item.uLength == kUpdataSignatureLength;
    }
    return keep_;
  }
  // Every other item counts whole, whatever its uNoCheck says: the flag itself is
  // covered, and so is the data the camera would then install unverified.
  sink_(context_, header, kUpdataItemHeaderSize);
  covered_ = true;
  return item.uLength != 0;
}

void UpdataSignedWalk::Data(const unsigned char *bytes, std::size_t size) {
  if (covered_) {
    sink_(context_, bytes, size);
  } else if (keep_) {
    const std::size_t room = kUpdataSignatureLength - kept_;
    const std::size_t take = size < room ? size : room;
    std::memcpy(signature_ + kept_, bytes, take);
    kept_ += static_cast<std::uint32_t>(take);
  }
}

bool UpdataSignedWalk::WellFormed() const {
  return signatures_ > 0 && firstLength_ == kUpdataSignatureLength &&
         kept_ == kUpdataSignatureLength && Updata_GetLe32(signature_) == kUpdataSignatureMagic &&
         Updata_GetLe32(signature_ + 4) == kUpdataSignatureEd25519;
}

void UpdataSignedWalk::Message(const unsigned char digest[64],
                               unsigned char message[kUpdataSignedMessageSize]) {
  std::memcpy(message, kUpdataSignatureDomain, sizeof kUpdataSignatureDomain);
  std::memcpy(message + sizeof kUpdataSignatureDomain, digest, 64);
}

std::string UpdataSignedWalk::Fingerprint(const unsigned char sha256[32]) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 8; ++i) {
    text += kHex[sha256[i] >> 4];
    text += kHex[sha256[i] & 15];
  }
  return text;
}

std::string UpdataSignedWalk::Verdict(const unsigned char digest[64], const unsigned char key[32],
                                      const Crypto &crypto) const {
  if (signatures_ == 0) return "not signed";
  // Two signatures could be two signers' opinions of different packages; rather than
  // pick one, the package is refused.
  if (signatures_ > 1) return "more than one signature";
  if (!WellFormed()) return "changed since it was signed";
  if (std::memcmp(SignerKey(), key, 32) != 0) {
    unsigned char hash[32];
    crypto.sha256(SignerKey(), 32, hash);
    return "signed by another key (" + Fingerprint(hash) + ")";
  }
  unsigned char message[kUpdataSignedMessageSize];
  Message(digest, message);
  if (!crypto.verify(key, message, sizeof message, signature_ + kUpdataSignatureSigOffset))
    return "changed since it was signed";
  return "";
}
