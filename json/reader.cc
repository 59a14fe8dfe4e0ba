// The text reader. It is lenient on purpose (peers send slightly malformed JSON and
// expect to be understood): it reads the first value and stops, does not look past a
// keyword, takes a leading zero, and accepts control characters and a missing closing
// quote in strings. It never reads past the terminating NUL, and it bounds nesting so
// that a peer cannot exhaust the stack of the thread that reads its request.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "json/internal.h"

using json_detail::kAnonTag;

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr int kMaxExactPow = 22;
// Digits beyond this magnitude of the mantissa cannot change a double any more; they
// only move the decimal point. Keeping the mantissa below it keeps it finite.
constexpr double kMantissaLimit = 1e300;
// Exponents are clamped here: far outside what a double can hold either way.
constexpr int kExponentLimit = 100000;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

const char *SkipSpace(const char *p) {
  while (*p != '\0' && static_cast<unsigned char>(*p) <= 0x20) p++;
  return p;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;  // an invalid digit counts as 0
}

// m * 10^exp for a finite m >= 0, without running into 0 * inf or inf * 0.
double Scale(double m, int exp) {
  if (m == 0.0) return 0.0;
  double v;
  if (exp >= 0) {
    v = m * (exp <= kMaxExactPow ? kPow10[exp] : std::pow(10.0, exp));
  } else if (exp >= -kMaxExactPow) {
    v = m / kPow10[-exp];
  } else {
    // Dividing in two steps keeps 10^-exp from overflowing to infinity before a large
    // mantissa has been brought down.
    int first = exp < -300 ? 300 : -exp;
    v = m / std::pow(10.0, first);
    if (-exp > first) v /= std::pow(10.0, -exp - first);
  }
  // A value beyond the double range saturates like an integer beyond 32 bits, so that
  // the tree never holds an infinity the writer could not express in JSON.
  return v > DBL_MAX ? DBL_MAX : v;
}

int SaturatedInt(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

int SaturatingStep(int value, int step) {
  if (step > 0) return value < kExponentLimit ? value + step : value;
  return value > -kExponentLimit ? value + step : value;
}

void AppendUtf8(char *&out, unsigned code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | (code >> 6));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (code >> 12));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (code >> 18));
    *out++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A string of the text as measured before it is read: where its characters start,
// where reading continues after it, and the bytes its decoded form needs at most
// (terminating NUL included).
struct Text {
  const char *start;
  const char *after;
  size_t room;
  bool plain;  // no escape: the characters are copied as they stand
};

// Measures the string whose opening quote is at p.
Text Measure(const char *p) {
  const char *start = p + 1;
  // Most strings hold no escape: one scan finds both end and size.
  const char *q = start;
  while (*q != '"' && *q != '\\' && *q != '\0') q++;
  if (*q != '\\') return {start, *q == '"' ? q + 1 : q, static_cast<size_t>(q - start) + 1, true};
  // Room: one byte per plain byte and per escape pair, three per \u escape (a
  // surrogate pair, two escapes, makes four). The walk takes exactly the steps of the
  // decoding: a \u escape always consumes four bytes, even a double quote among them,
  // so measuring up to the first quote alone would undersize the block.
  size_t room = static_cast<size_t>(q - start);
  while (*q != '"' && *q != '\0') {
    if (q[0] == '\\' && q[1] == 'u') {
      q += 2;
      for (int i = 0; i < 4 && *q != '\0'; i++) q++;
      room += 3;
      continue;
    }
    if (q[0] == '\\' && q[1] != '\0') q++;
    q++;
    room++;
  }
  return {start, *q == '"' ? q + 1 : q, room + 1, false};
}

// Reads one \u escape's four hex digits at p (just after "\u"). False when the text
// ends within them; the string then ends there.
bool Hex4(const char *&p, unsigned &code) {
  code = 0;
  for (int i = 0; i < 4; i++, p++) {
    if (*p == '\0') return false;
    code = code * 16 + static_cast<unsigned>(HexValue(*p));
  }
  return true;
}

// Writes the decoded, NUL-terminated form of a measured string to out (text.room
// bytes at most).
void Decode(const Text &text, char *out) {
  if (text.plain) {
    const size_t n = text.room - 1;
    std::memcpy(out, text.start, n);
    out[n] = '\0';
    return;
  }
  const char *p = text.start;
  while (*p != '"' && *p != '\0') {
    const char *run = p;
    while (*p != '"' && *p != '\\' && *p != '\0') p++;
    std::memcpy(out, run, static_cast<size_t>(p - run));
    out += p - run;
    if (*p != '\\') break;
    p++;
    char c = *p;
    if (c == '\0') break;
    p++;
    switch (c) {
      case 'b':
        *out++ = '\b';
        break;
      case 'f':
        *out++ = '\f';
        break;
      case 'n':
        *out++ = '\n';
        break;
      case 'r':
        *out++ = '\r';
        break;
      case 't':
        *out++ = '\t';
        break;
      case 'u': {
        unsigned code;
        if (!Hex4(p, code)) goto done;
        if (code >= 0xDC00 && code <= 0xDFFF) break;  // a lone low surrogate
        if (code >= 0xD800 && code <= 0xDBFF) {
          if (p[0] != '\\' || p[1] != 'u') break;  // high surrogate without a partner
          p += 2;
          unsigned low;
          if (!Hex4(p, low)) goto done;
          if (low < 0xDC00 || low > 0xDFFF) break;  // both escapes produce nothing
          code = 0x10000 + (((code & 0x3FF) << 10) | (low & 0x3FF));
        }
        if (code != 0) AppendUtf8(out, code);
        break;
      }
      default:
        *out++ = c;
        break;
    }
  }
done:
  *out = '\0';
}

class Reader {
 public:
  // Reads the value at p into a new node that also carries name (a measured member
  // name, or null). The node is stored in *slot as soon as it exists, so that a
  // failure further down leaves one tree for the caller to delete; returns the
  // position after the value, or null with error_ set (left null when memory ran out).
  const char *Node(JsonNode **slot, const char *p, const Text *name, int depth);
  const char *error() const { return error_; }

 private:
  const char *Fail(const char *at) {
    error_ = at;
    return nullptr;
  }
  // Reads a value that is not a string into node.
  const char *Value(JsonNode *node, const char *p, int depth);
  const char *Number(JsonNode *node, const char *p);
  const char *Array(JsonNode *node, const char *p, int depth);
  const char *Object(JsonNode *node, const char *p, int depth);

  const char *error_ = nullptr;
};

const char *Reader::Node(JsonNode **slot, const char *p, const Text *name, int depth) {
  Text value{};
  const bool string = *p == '"';
  if (string) value = Measure(p);
  const size_t nameRoom = name != nullptr ? name->room : 0;
  JsonNode *node = json_detail::NewNode(kAnonTag, __LINE__, nameRoom + value.room);
  *slot = node;
  if (node == nullptr) return nullptr;
  // The name right behind the node, where it is told apart from a separate block
  // without asking the allocator (see InNodeBlock).
  char *texts = reinterpret_cast<char *>(node + 1);
  if (name != nullptr) {
    Decode(*name, texts);
    node->name = texts;
  }
  if (!string) return Value(node, p, depth);
  Decode(value, texts + nameRoom);
  node->valuestring = texts + nameRoom;
  node->type = JsonType_String;
  return value.after;
}

const char *Reader::Value(JsonNode *node, const char *p, int depth) {
  switch (*p) {
    case '[':
      return Array(node, p, depth + 1);
    case '{':
      return Object(node, p, depth + 1);
    case 'n':
      if (std::strncmp(p, "null", 4) != 0) return Fail(p);
      node->type = JsonType_Null;
      return p + 4;
    case 'f':
      if (std::strncmp(p, "false", 5) != 0) return Fail(p);
      node->type = JsonType_False;
      return p + 5;
    case 't':
      if (std::strncmp(p, "true", 4) != 0) return Fail(p);
      node->type = JsonType_True;
      node->valueint = 1;
      return p + 4;
    case '-':
      return Number(node, p);
    default:
      return IsDigit(*p) ? Number(node, p) : Fail(p);
  }
}

const char *Reader::Number(JsonNode *node, const char *p) {
  double sign = 1.0, m = 0.0;
  int scale = 0, exponent = 0;
  bool fraction = false, stop_at_point = false;
  if (*p == '-') {
    sign = -1.0;
    p++;
  }
  if (*p == '0') p++;
  if (*p >= '1' && *p <= '9') {
    // Whole numbers below 2^53 are exact in an integer as in the double they become;
    // the integer saves a floating multiply per digit.
    std::uint64_t whole = 0;
    for (; IsDigit(*p) && whole < (std::uint64_t{1} << 49); p++) whole = whole * 10 + (*p - '0');
    m = static_cast<double>(whole);
    for (; IsDigit(*p); p++) {
      if (m < kMantissaLimit)
        m = m * 10.0 + (*p - '0');
      else
        scale = SaturatingStep(scale, 1);
    }
  }
  if (*p == '.') {
    if (!IsDigit(p[1])) {
      stop_at_point = true;  // "12." is the double 12 with the "." left unread
    } else {
      fraction = true;
      for (p++; IsDigit(*p); p++) {
        if (m < kMantissaLimit) {
          m = m * 10.0 + (*p - '0');
          scale = SaturatingStep(scale, -1);
        }
      }
    }
  }
  if (!stop_at_point && (*p == 'e' || *p == 'E')) {
    p++;
    int exp_sign = 1;
    if (*p == '+') {
      p++;
    } else if (*p == '-') {
      exp_sign = -1;
      p++;
    }
    for (; IsDigit(*p); p++) {
      if (exponent < kExponentLimit) exponent = exponent * 10 + (*p - '0');
    }
    exponent *= exp_sign;
  }
  double value = sign * Scale(m, scale + exponent);
  if (fraction || stop_at_point) {
    node->type = JsonType_Double;
    node->valuedouble = value;
    node->valueint = SaturatedInt(value);
  } else {
    node->type = JsonType_Int;
    node->valueint = SaturatedInt(value);
    node->valuedouble = node->valueint;
  }
  return p;
}

const char *Reader::Array(JsonNode *node, const char *p, int depth) {
  if (depth > JSON_MAX_DEPTH) return Fail(p);
  node->type = JsonType_Array;
  p = SkipSpace(p + 1);
  if (*p == ']') return p + 1;
  for (;;) {
    if (Common_cJSON_ArrayCheckAndRealloc(node, kAnonTag, __LINE__) != 0) return nullptr;
    JsonNode *item = nullptr;
    p = Node(&item, SkipSpace(p), nullptr, depth);
    if (p == nullptr) {
      Common_cJSON_Delete_ex(item, kAnonTag, __LINE__);
      return nullptr;
    }
    item->parent = node;
    node->pArrays[node->nArrayCount++] = item;
    p = SkipSpace(p);
    if (*p != ',') break;
    p++;
  }
  return *p == ']' ? p + 1 : Fail(p);
}

const char *Reader::Object(JsonNode *node, const char *p, int depth) {
  if (depth > JSON_MAX_DEPTH) return Fail(p);
  node->type = JsonType_Object;
  p = SkipSpace(p + 1);
  if (*p == '}') return p + 1;
  for (;;) {
    p = SkipSpace(p);
    if (*p != '"') return Fail(p);
    // The key is measured first and read into the block of the member it names.
    const Text key = Measure(p);
    p = SkipSpace(key.after);
    if (*p != ':') return Fail(p);
    JsonNode *member = nullptr;
    p = Node(&member, SkipSpace(p + 1), &key, depth);
    if (member != nullptr) {
      // Linked in even when its value failed: the caller deletes the whole tree.
      member->parent = node;
      member->prev = node->last;
      if (node->last != nullptr)
        node->last->next = member;
      else
        node->child = member;
      node->last = member;
      node->nChildCount++;
    }
    if (p == nullptr) return nullptr;
    p = SkipSpace(p);
    if (*p != ',') break;
    p++;
  }
  return *p == '}' ? p + 1 : Fail(p);
}

}  // namespace

JsonNode *Common_Json_Parse(const char *text, const char **end, const char **errpos) {
  if (errpos != nullptr) *errpos = nullptr;
  if (text == nullptr) return nullptr;
  JsonNode *root = nullptr;
  Reader reader;
  const char *after = reader.Node(&root, SkipSpace(text), nullptr, 0);
  if (after == nullptr) {
    if (errpos != nullptr) *errpos = reader.error();
    Common_cJSON_Delete_ex(root, kAnonTag, __LINE__);
    return nullptr;
  }
  if (end != nullptr) *end = after;
  return root;
}
