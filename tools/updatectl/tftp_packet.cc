// TFTP packets: reading what a peer sends and building what the server sends.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tools/updatectl/tftp.h"

namespace updatectl {
namespace {

// Reads a 16-bit value in network order, high byte first: the bytes 0x01 0x02 give 258. The caller
// must make sure two bytes are there.
std::uint16_t Get16(const std::uint8_t *p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

// Writes the high byte first, so that Get16 reads back the same value: 0x0104 becomes 0x01 then
// 0x04.
void Put16(std::vector<std::uint8_t> &out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

// TFTP strings end with a zero byte, so an empty text becomes a single 0 byte on the wire.
void PutText(std::vector<std::uint8_t> &out, const std::string &text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// The cast to unsigned char keeps bytes above 0x7F from reaching std::tolower as negative values.
// Lowering mode and option names lets Tftp_Decide compare them with plain equality.
std::string Lower(std::string text) {
  for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Takes the zero-terminated text at *pos; false when no terminator follows.
bool TakeText(std::span<const std::uint8_t> packet, std::size_t *pos, std::string *text) {
  // *pos may equal the packet size. Then begin equals end, the search finds nothing, and a missing
  // string reports false.
  auto begin = packet.begin() + static_cast<std::ptrdiff_t>(*pos);
  auto end = std::find(begin, packet.end(), 0);
  if (end == packet.end()) return false;
  text->assign(begin, end);
  *pos = static_cast<std::size_t>(end - packet.begin()) + 1;
  return true;
}

// A decimal option value without sign, spaces or overflow.
bool ParseDecimal(const std::string &text, std::uint64_t *value) {
  // At most 19 digits keeps v below 10^19, which is under the 64-bit limit of about 1.8·10^19, so
  // the loop cannot overflow. Any 20-digit value is refused.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  *value = v;
  return true;
}

}  // namespace

int Tftp_ParseRequest(std::span<const std::uint8_t> packet, TftpRequest *out) {
  // Packets shorter than 4 bytes are rejected before Get16 reads the opcode. TakeText catches
  // every other short or unterminated packet.
  if (packet.size() < 4) return -1;
  const std::uint16_t opcode = Get16(packet.data());
  if (opcode != kTftpRrq && opcode != kTftpWrq) return -1;
  TftpRequest request;
  request.opcode = opcode;
  std::size_t pos = 2;
  // The filename and the mode must each be terminated and non-empty, so {0,1,0,...} fails on the
  // empty name.
  if (!TakeText(packet, &pos, &request.filename) || request.filename.empty()) return -1;
  if (!TakeText(packet, &pos, &request.mode) || request.mode.empty()) return -1;
  request.mode = Lower(request.mode);
  // Some clients pad the request with zero bytes; those end the option list.
  while (pos < packet.size() && packet[pos] != 0) {
    std::string name, value;
    // A name with no terminated value after it rejects the whole request. Names are lowered, and
    // values are kept as sent.
    if (!TakeText(packet, &pos, &name) || !TakeText(packet, &pos, &value)) return -1;
    request.options.emplace_back(Lower(name), value);
  }
  *out = std::move(request);
  return 0;
}

int Tftp_ParseAck(std::span<const std::uint8_t> packet, std::uint16_t *block) {
  // Only the block number is read; any bytes after the fourth are ignored.
  if (packet.size() < 4 || Get16(packet.data()) != kTftpAck) return -1;
  *block = Get16(packet.data() + 2);
  return 0;
}

int Tftp_ParseError(std::span<const std::uint8_t> packet, std::uint16_t *code,
                    std::string *message) {
  if (packet.size() < 4 || Get16(packet.data()) != kTftpError) return -1;
  *code = Get16(packet.data() + 2);
  message->clear();
  // Copying stops at the terminator, at the end of the packet, or at 200 characters, so an
  // unterminated message still yields text. Non-printable bytes become '?'.
  for (std::size_t i = 4; i < packet.size() && packet[i] != 0 && message->size() < 200; ++i)
    message->push_back(packet[i] >= 0x20 && packet[i] < 0x7F ? static_cast<char>(packet[i]) : '?');
  return 0;
}

std::vector<std::uint8_t> Tftp_MakeError(std::uint16_t code, const std::string &message) {
  std::vector<std::uint8_t> out;
  Put16(out, kTftpError);
  Put16(out, code);
  PutText(out, message);
  return out;
}

// Names and values are written in the order given. An empty list gives a bare two-byte OACK.
std::vector<std::uint8_t> Tftp_MakeOack(
    const std::vector<std::pair<std::string, std::string>> &options) {
  std::vector<std::uint8_t> out;
  Put16(out, kTftpOack);
  for (const auto &[name, value] : options) {
    PutText(out, name);
    PutText(out, value);
  }
  return out;
}

// Writes the layout that Tftp_ParseRequest reads; the tests use it to play the client.
std::vector<std::uint8_t> Tftp_MakeRequest(
    std::uint16_t opcode, const std::string &filename, const std::string &mode,
    const std::vector<std::pair<std::string, std::string>> &options) {
  std::vector<std::uint8_t> out;
  Put16(out, opcode);
  PutText(out, filename);
  PutText(out, mode);
  for (const auto &[name, value] : options) {
    PutText(out, name);
    PutText(out, value);
  }
  return out;
}

std::vector<std::uint8_t> Tftp_MakeAck(std::uint16_t block) {
  std::vector<std::uint8_t> out;
  Put16(out, kTftpAck);
  Put16(out, block);
  return out;
}

// The checks run in a fixed order, and the first one that fails decides the error: peer, opcode,
// name, mode, then options. A write request from a peer that is not allowed is therefore refused
// for the peer.
TftpDecision Tftp_Decide(const TftpRequest &request, const std::string &servedName,
                         std::uint64_t fileSize, bool peerAllowed) {
  TftpDecision d;
  // Returns d by value, so a refusal raised inside the option loop also carries any OACK entries
  // collected so far; HandleRequest looks at refused first.
  auto refuse = [&d](std::uint16_t code, std::string text) {
    d.refused = true;
    d.errorCode = code;
    d.errorText = std::move(text);
    return d;
  };
  if (!peerAllowed) return refuse(kTftpErrAccess, "this server serves only the cameras it updates");
  if (request.opcode != kTftpRrq) return refuse(kTftpErrAccess, "read-only server");
  // The comparison is byte for byte with no path handling, so "../" plus the name does not match.
  if (request.filename != servedName) return refuse(kTftpErrNotFound, "File not found");
  // The package is binary: a netascii copy would change its bytes and its digest.
  if (request.mode != "octet") return refuse(kTftpErrIllegal, "only octet mode is served");
  // Only the first blksize and the first tsize count; later repeats fall through to the skip.
  bool seenBlksize = false, seenTsize = false;
  for (const auto &[name, value] : request.options) {
    std::uint64_t n = 0;
    if (name == "blksize" && !seenBlksize) {
      seenBlksize = true;
      // Sizes below the minimum are refused, and sizes above the maximum are clamped, which also
      // keeps the int cast in range: 100000 becomes kTftpMaxBlockSize and is echoed as "65464".
      if (!ParseDecimal(value, &n) || n < kTftpMinBlockSize)
        return refuse(kTftpErrOption, "bad blksize");
      d.blockSize = static_cast<int>(std::min<std::uint64_t>(n, kTftpMaxBlockSize));
      d.oack.emplace_back("blksize", std::to_string(d.blockSize));
    } else if (name == "tsize" && !seenTsize) {
      seenTsize = true;
      // tsize is always answered with the real file size, whatever value the client sent.
      d.oack.emplace_back("tsize", std::to_string(fileSize));
    }
    // Other options (timeout, windowsize, ...) are left out of the OACK, which
    // tells the client they are not in force.
  }
  // With no options, oack stays empty and the block size keeps its default of 512, so the server
  // starts with DATA block 1.
  return d;
}

}  // namespace updatectl
