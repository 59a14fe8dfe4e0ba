// The text reader. It is lenient on purpose (peers send slightly malformed JSON and
// expect to be understood): it reads the first value and stops, does not look past a
// keyword, takes a leading zero, and accepts control characters and a missing closing
// quote in strings. It never reads past the terminating NUL, and it bounds nesting so
// that a peer cannot exhaust the stack of the thread that reads its request.
#include <cfloat>
#include <climits>
#include <cmath>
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

class Reader {
 public:
  // Reads one value at p into node; returns the position after it, or null with
  // error_ set (or left null when memory ran out).
  const char *Value(JsonNode *node, const char *p, int depth);
  const char *error() const { return error_; }

 private:
  const char *Fail(const char *at) {
    error_ = at;
    return nullptr;
  }
  const char *Number(JsonNode *node, const char *p);
  const char *String(JsonNode *node, const char *p);
  const char *Array(JsonNode *node, const char *p, int depth);
  const char *Object(JsonNode *node, const char *p, int depth);
  // Reads one \u escape's four hex digits at p (just after "\u"). False when the text
  // ends within them; the string then ends there.
  static bool Hex4(const char *&p, unsigned &code);

  const char *error_ = nullptr;
};

const char *Reader::Value(JsonNode *node, const char *p, int depth) {
  switch (*p) {
    case '"':
      return String(node, p);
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

bool Reader::Hex4(const char *&p, unsigned &code) {
  code = 0;
  for (int i = 0; i < 4; i++, p++) {
    if (*p == '\0') return false;
    code = code * 16 + static_cast<unsigned>(HexValue(*p));
  }
  return true;
}

const char *Reader::String(JsonNode *node, const char *p) {
  if (*p != '"') return Fail(p);
  const char *start = p + 1;
  // Most strings hold no escape: one scan, one copy.
  size_t plain = 0;  // strings are short: a plain loop beats strcspn's set-up
  while (start[plain] != '"' && start[plain] != '\\' && start[plain] != '\0') plain++;
  if (start[plain] != '\\') {
    if (plain > INT_MAX - 1) return nullptr;
    auto *copy =
        static_cast<char *>(Common_Malloc(static_cast<int>(plain) + 1, kAnonTag, __LINE__));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, start, plain);
    copy[plain] = '\0';
    node->valuestring = copy;
    node->type = JsonType_String;
    return start[plain] == '"' ? start + plain + 1 : start + plain;
  }
  // Room: one byte per plain byte and per escape pair, three per \u escape (a
  // surrogate pair, two escapes, makes four). The walk takes exactly the steps of the
  // copy below: a \u escape always consumes four bytes, even a double quote among
  // them, so measuring up to the first quote alone would undersize the block.
  size_t room = 0;
  for (const char *q = start; *q != '"' && *q != '\0';) {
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
  if (room > INT_MAX - 1) return nullptr;
  auto *out = static_cast<char *>(Common_Malloc(static_cast<int>(room) + 1, kAnonTag, __LINE__));
  if (out == nullptr) return nullptr;
  node->valuestring = out;
  node->type = JsonType_String;

  p = start;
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
  return *p == '"' ? p + 1 : p;
}

const char *Reader::Array(JsonNode *node, const char *p, int depth) {
  if (depth > JSON_MAX_DEPTH) return Fail(p);
  node->type = JsonType_Array;
  p = SkipSpace(p + 1);
  if (*p == ']') return p + 1;
  for (;;) {
    if (Common_cJSON_ArrayCheckAndRealloc(node, kAnonTag, __LINE__) != 0) return nullptr;
    JsonNode *item = json_detail::NewNode(kAnonTag, __LINE__);
    if (item == nullptr) return nullptr;
    p = Value(item, SkipSpace(p), depth);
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
    // Members are linked in before they are read, so a failure anywhere leaves one
    // tree that the caller deletes as a whole.
    JsonNode *member = json_detail::NewNode(kAnonTag, __LINE__);
    if (member == nullptr) return nullptr;
    member->parent = node;
    member->prev = node->last;
    if (node->last != nullptr)
      node->last->next = member;
    else
      node->child = member;
    node->last = member;
    node->nChildCount++;

    p = String(member, SkipSpace(p));
    if (p == nullptr) return nullptr;
    member->name = member->valuestring;
    member->valuestring = nullptr;
    p = SkipSpace(p);
    if (*p != ':') return Fail(p);
    p = Value(member, SkipSpace(p + 1), depth);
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
  JsonNode *root = json_detail::NewNode(kAnonTag, __LINE__);
  if (root == nullptr) return nullptr;
  Reader reader;
  const char *after = reader.Value(root, SkipSpace(text), 0);
  if (after == nullptr) {
    if (errpos != nullptr) *errpos = reader.error();
    Common_cJSON_Delete_ex(root, kAnonTag, __LINE__);
    return nullptr;
  }
  if (end != nullptr) *end = after;
  return root;
}
