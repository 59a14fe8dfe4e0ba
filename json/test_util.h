// Test helpers for the JSON document (tests and the fuzz target only): a strict
// RFC 8259 grammar check of written text, and a comparison of two trees that knows
// which changes the text form makes to numbers.
#pragma once

#include <cctype>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "json/json.h"

namespace json_test {

// True when text is exactly one JSON value (RFC 8259 grammar; bytes of 0x80 and
// above are taken as they are) with nothing but white space around it.
class StrictJson {
 public:
  static bool Check(const char *text) {
    StrictJson s{text};
    s.Space();
    if (!s.Value(0)) return false;
    s.Space();
    return *s.p_ == '\0';
  }

 private:
  explicit StrictJson(const char *p) : p_(p) {}
  void Space() {
    while (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r') p_++;
  }
  bool Literal(const char *word) {
    size_t n = std::strlen(word);
    if (std::strncmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }
  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  bool Number() {
    if (*p_ == '-') p_++;
    if (*p_ == '0') {
      p_++;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (Digit(*p_)) p_++;
    } else {
      return false;
    }
    if (*p_ == '.') {
      p_++;
      if (!Digit(*p_)) return false;
      while (Digit(*p_)) p_++;
    }
    if (*p_ == 'e' || *p_ == 'E') {
      p_++;
      if (*p_ == '+' || *p_ == '-') p_++;
      if (!Digit(*p_)) return false;
      while (Digit(*p_)) p_++;
    }
    return true;
  }
  bool String() {
    if (*p_++ != '"') return false;
    for (;;) {
      auto c = static_cast<unsigned char>(*p_++);
      if (c == '"') return true;
      if (c < 0x20) return false;  // includes the end of the text
      if (c != '\\') continue;
      char e = *p_++;
      if (e == 'u') {
        for (int i = 0; i < 4; i++, p_++) {
          if (!std::isxdigit(static_cast<unsigned char>(*p_))) return false;
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
        return false;
      }
    }
  }
  bool Value(int depth) {
    if (depth > JSON_MAX_DEPTH) return false;
    switch (*p_) {
      case '{': {
        p_++;
        Space();
        if (*p_ == '}') return p_++, true;
        for (;;) {
          Space();
          if (!String()) return false;
          Space();
          if (*p_++ != ':') return false;
          Space();
          if (!Value(depth + 1)) return false;
          Space();
          if (*p_ == '}') return p_++, true;
          if (*p_++ != ',') return false;
        }
      }
      case '[': {
        p_++;
        Space();
        if (*p_ == ']') return p_++, true;
        for (;;) {
          Space();
          if (!Value(depth + 1)) return false;
          Space();
          if (*p_ == ']') return p_++, true;
          if (*p_++ != ',') return false;
        }
      }
      case '"':
        return String();
      case 't':
        return Literal("true");
      case 'f':
        return Literal("false");
      case 'n':
        return Literal("null");
      default:
        return Number();
    }
  }
  const char *p_;
};

inline int Saturate(double v) {
  if (v >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (v <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(v);
}

// Whether b, read back from the text written for a, is the same tree. Numbers change
// in the ways the text form defines: a double keeps about seven significant digits or
// six decimals, and an integral double is written without a fraction, so it comes
// back as a (saturated) integer.
inline bool SameTree(const JsonNode *a, const JsonNode *b, std::string *why) {
  auto fail = [why](std::string what) {
    if (why != nullptr) *why = std::move(what);
    return false;
  };
  int ta = Common_Json_TypeCode(a->type), tb = Common_Json_TypeCode(b->type);
  if (ta == JsonType_Double && tb == JsonType_Int) {
    double d = a->valuedouble;
    bool integral = std::fabs(std::floor(d) - d) <= DBL_EPSILON && std::fabs(d) < 1e60;
    long diff = static_cast<long>(Saturate(d)) - b->valueint;
    if (!integral || diff < -1 || diff > 1)
      return fail("double became integer " + std::to_string(b->valueint));
    return true;
  }
  if (ta != tb) return fail("type " + std::to_string(ta) + " became " + std::to_string(tb));
  switch (ta) {
    case JsonType_Int:
      if (a->valueint != b->valueint) return fail("integer " + std::to_string(a->valueint));
      return true;
    case JsonType_Double: {
      double x = a->valuedouble, y = b->valuedouble;
      if (!std::isfinite(x)) return fail("tree holds a double that is not finite");
      double tolerance = std::fmax(5.0e-7, std::fabs(x) * 1.0e-6) * 1.01;
      if (std::fabs(x - y) > tolerance)
        return fail("double " + std::to_string(x) + " became " + std::to_string(y));
      return true;
    }
    case JsonType_String:
      if (std::strcmp(a->valuestring != nullptr ? a->valuestring : "",
                      b->valuestring != nullptr ? b->valuestring : "") != 0) {
        return fail("string differs");
      }
      return true;
    case JsonType_Array:
      if (a->nArrayCount != b->nArrayCount) return fail("element count differs");
      for (int i = 0; i < a->nArrayCount; i++) {
        if (!SameTree(a->pArrays[i], b->pArrays[i], why)) return false;
      }
      return true;
    case JsonType_Object: {
      if (a->nChildCount != b->nChildCount) return fail("member count differs");
      for (const JsonNode *x = a->child, *y = b->child; x != nullptr; x = x->next, y = y->next) {
        if (std::strcmp(x->name != nullptr ? x->name : "", y->name != nullptr ? y->name : "") !=
            0) {
          return fail("member name differs");
        }
        if (!SameTree(x, y, why)) return false;
      }
      return true;
    }
    default:
      return true;
  }
}

}  // namespace json_test
