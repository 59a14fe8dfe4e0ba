// The text writer: formatted (tab-indented, one member per line, arrays on one line)
// and compact. The output is always valid JSON: control characters are escaped, bytes
// of 0x80 and above pass unchanged (UTF-8 stays UTF-8), a value without a text or a
// member without a name is written as an empty string, and a double that is not finite
// is written as null.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "json/internal.h"

namespace {

// What a byte becomes inside a quoted string: 0 itself, 'u' a \u00XX escape, any
// other value a backslash and that letter.
constexpr auto kEscapes = [] {
  struct Table {
    char c[256];
  } t{};
  for (int i = 0; i < 0x20; i++) t.c[i] = 'u';
  constexpr unsigned char kShort[][2] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                         {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};
  for (const auto &e : kShort) t.c[e[0]] = static_cast<char>(e[1]);
  return t;
}();

// A growing text in blocks of the tagged allocator. One buffer for the whole document
// instead of a text per node: the output is the same, the copies are not.
class Out {
 public:
  explicit Out(const char *tag) : tag_(tag) {}
  ~Out() { Common_Free(buf_, tag_, __LINE__); }
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;

  // Room for n more bytes plus the terminating NUL.
  bool Reserve(size_t n) {
    if (len_ + n < cap_) return true;
    size_t cap = cap_ == 0 ? 256 : cap_;
    while (cap <= len_ + n) cap *= 2;
    if (cap > static_cast<size_t>(INT_MAX)) return false;
    auto *grown = static_cast<char *>(Common_Malloc(static_cast<int>(cap), tag_, __LINE__));
    if (grown == nullptr) return false;
    if (len_ > 0) std::memcpy(grown, buf_, len_);
    Common_Free(buf_, tag_, __LINE__);
    buf_ = grown;
    cap_ = cap;
    return true;
  }
  bool Put(const char *s, size_t n) {
    if (!Reserve(n)) return false;
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
    return true;
  }
  bool Put(char c) {
    if (!Reserve(1)) return false;
    buf_[len_++] = c;
    return true;
  }
  bool Tabs(int n) {
    if (n <= 0) return true;
    if (!Reserve(static_cast<size_t>(n))) return false;
    std::memset(buf_ + len_, '\t', static_cast<size_t>(n));
    len_ += static_cast<size_t>(n);
    return true;
  }
  // Where the next byte goes, and how many fit there before the text must grow (the
  // byte kept for the terminating NUL excluded).
  char *Tail() { return buf_ + len_; }
  size_t Room() const { return cap_ > len_ ? cap_ - len_ - 1 : 0; }
  void Advance(size_t n) { len_ += n; }
  // The finished text, sized to fit when the slack is worth a copy; null when out of
  // memory. The caller owns the result.
  char *Release(int *length);

 private:
  const char *tag_;
  char *buf_ = nullptr;
  size_t len_ = 0;
  size_t cap_ = 0;
};

char *Out::Release(int *length) {
  if (!Reserve(0)) return nullptr;
  buf_[len_] = '\0';
  char *text = buf_;
  if (cap_ - len_ > 4096) {
    auto *fit = static_cast<char *>(Common_Malloc(static_cast<int>(len_ + 1), tag_, __LINE__));
    if (fit != nullptr) {
      std::memcpy(fit, buf_, len_ + 1);
      Common_Free(buf_, tag_, __LINE__);
      text = fit;
    }
  }
  if (length != nullptr) *length = static_cast<int>(len_);
  buf_ = nullptr;
  cap_ = len_ = 0;
  return text;
}

class Writer {
 public:
  Writer(Out &out, bool formatted) : out_(out), formatted_(formatted) {}
  bool Value(const JsonNode *node, int depth);

 private:
  bool Int(int value);
  bool Double(double value);
  bool Quoted(const char *s);
  bool Array(const JsonNode *node, int depth);
  bool Object(const JsonNode *node, int depth);

  Out &out_;
  bool formatted_;
};

bool Writer::Value(const JsonNode *node, int depth) {
  switch (Common_Json_TypeCode(node->type)) {
    case JsonType_False:
      return out_.Put("false", 5);
    case JsonType_True:
      return out_.Put("true", 4);
    case JsonType_Null:
      return out_.Put("null", 4);
    case JsonType_Int:
      return Int(node->valueint);
    case JsonType_Double:
      return Double(node->valuedouble);
    case JsonType_String:
      return Quoted(node->valuestring);
    case JsonType_Array:
      return Array(node, depth);
    case JsonType_Object:
      return Object(node, depth);
    default:
      return false;
  }
}

bool Writer::Int(int value) {
  char digits[12];
  char *p = digits + sizeof digits;
  unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
  do {
    *--p = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  if (value < 0) *--p = '-';
  return out_.Put(p, static_cast<size_t>(digits + sizeof digits - p));
}

bool Writer::Double(double value) {
  if (!std::isfinite(value)) return out_.Put("null", 4);
  char text[64];
  int n;
  if (std::fabs(std::floor(value) - value) <= DBL_EPSILON && std::fabs(value) < 1.0e60) {
    n = std::snprintf(text, sizeof text, "%.0f", value);
  } else if (std::fabs(value) < 1.0e-6 || std::fabs(value) > 1.0e9) {
    n = std::snprintf(text, sizeof text, "%e", value);
  } else {
    n = std::snprintf(text, sizeof text, "%f", value);
  }
  return n > 0 && n < static_cast<int>(sizeof text) && out_.Put(text, static_cast<size_t>(n));
}

bool Writer::Quoted(const char *s) {
  if (s == nullptr) s = "";
  if (!out_.Put('"')) return false;
  for (;;) {
    // Plain bytes go straight into the room the text has; the table stops the copy at
    // the NUL as at every byte that needs an escape.
    char *to = out_.Tail();
    const size_t room = out_.Room();
    size_t n = 0;
    while (n < room && kEscapes.c[static_cast<unsigned char>(s[n])] == 0) {
      to[n] = s[n];
      n++;
    }
    out_.Advance(n);
    s += n;
    if (n == room) {
      if (!out_.Reserve(64)) return false;
      continue;
    }
    if (*s == '\0') break;
    char escape = kEscapes.c[static_cast<unsigned char>(*s)];
    if (escape == 'u') {
      constexpr char kHex[] = "0123456789abcdef";
      auto byte = static_cast<unsigned char>(*s);
      const char text[6] = {'\\', 'u', '0', '0', kHex[byte >> 4], kHex[byte & 0xF]};
      if (!out_.Put(text, 6)) return false;
    } else {
      char pair[2] = {'\\', escape};
      if (!out_.Put(pair, 2)) return false;
    }
    s++;
  }
  return out_.Put('"');
}

bool Writer::Array(const JsonNode *node, int depth) {
  // The reader admits JSON_MAX_DEPTH nested containers; so does the writer.
  if (depth >= JSON_MAX_DEPTH) return false;
  if (!out_.Put('[')) return false;
  for (int i = 0; i < node->nArrayCount; i++) {
    if (i > 0 && !(formatted_ ? out_.Put(", ", 2) : out_.Put(','))) return false;
    const JsonNode *item = node->pArrays[i];
    if (item == nullptr || !Value(item, depth + 1)) return false;
  }
  return out_.Put(']');
}

bool Writer::Object(const JsonNode *node, int depth) {
  if (depth >= JSON_MAX_DEPTH) return false;
  if (node->child == nullptr) {
    if (!formatted_) return out_.Put("{}", 2);
    return out_.Put("{\n", 2) && out_.Tabs(depth > 1 ? depth - 1 : 0) && out_.Put('}');
  }
  if (!(formatted_ ? out_.Put("{\n", 2) : out_.Put('{'))) return false;
  for (const JsonNode *member = node->child; member != nullptr; member = member->next) {
    if (formatted_) {
      if (!out_.Tabs(depth + 1) || !Quoted(member->name) || !out_.Put(":\t", 2) ||
          !Value(member, depth + 1) ||
          !(member->next != nullptr ? out_.Put(",\n", 2) : out_.Put('\n'))) {
        return false;
      }
    } else {
      if (!Quoted(member->name) || !out_.Put(':') || !Value(member, depth + 1) ||
          (member->next != nullptr && !out_.Put(','))) {
        return false;
      }
    }
  }
  return (!formatted_ || out_.Tabs(depth)) && out_.Put('}');
}

char *Write(const JsonNode *node, int *length, bool formatted, const char *tag) {
  if (node == nullptr) return nullptr;
  Out out(tag);
  Writer writer(out, formatted);
  if (!writer.Value(node, 0)) return nullptr;
  return out.Release(length);
}

}  // namespace

char *Common_Json_Print(const JsonNode *node, int *length) {
  return Write(node, length, true, "Common_Json_Print");
}

char *Common_Json_ToText(const JsonNode *node, int *length) {
  return Write(node, length, false, "Common_Json_ToText");
}

void Common_Json_StandardPrint(const JsonNode *node, const char *prefix, const char *suffix,
                               JsonPrinter printer) {
  JsonText text(Common_Json_Print(node, nullptr));
  if (text == nullptr) return;
  if (printer == nullptr) printer = std::printf;
  [[maybe_unused]] int written = printer("%s%s%s", prefix != nullptr ? prefix : "", text.get(),
                                         suffix != nullptr ? suffix : "");
}
