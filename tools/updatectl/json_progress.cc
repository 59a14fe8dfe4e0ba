// The progress stream and the fleet report for scripts: JSON written by hand, one
// object per line, so that a reader can act on each line as it arrives.
#include <cstdio>

#include "common/base.h"
#include "tools/updatectl/updatectl.h"

namespace updatectl {
namespace {

// A progress line with the same phase as the job's last printed line is held back when its percent
// is unchanged or less than this many milliseconds have passed since that line. A new phase always
// goes out.
constexpr int kProgressGapMs = 1000;

// Length of the UTF-8 sequence at text[i], 0 when the bytes there are not one.
std::size_t Utf8Length(const std::string &text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n;
  std::uint32_t min;
  // 0xC0 and 0xC1 are left out because they can only start overlong forms, and 0xF4 is the highest
  // lead byte whose values can stay at or below U+10FFFF.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the string counts as not a character.
  if (i + n > text.size()) return 0;
  // The mask keeps the payload bits of the lead byte: 0x1F for n = 2, 0x0F for 3 and 0x07 for 4.
  // For "\xc3\xa9" this gives 0xC3 & 0x1F = 3, then 3 << 6 | 0x29 = 0xE9, which is at least 0x80,
  // so the length is 2.
  std::uint32_t code = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    // Every continuation byte must have the form 10xxxxxx.
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte(i + k) & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not characters.
  if (code < min || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF) return 0;
  return n;
}

// Yields a leading comma and the named member. Empty text becomes JSON null rather than an empty
// string, so an unknown serial reads as null.
std::string Field(const char *name, const std::string &text) {
  return std::string(",\"") + name + "\":" + (text.empty() ? "null" : JsonQuote(text));
}

// The address is always a quoted string, with no leading comma, so callers can put it right after
// "{" or after a comma of their own.
std::string CameraFields(const JobResult &who) {
  return std::string("\"address\":") + JsonQuote(who.camera) + Field("serial", who.serial) +
         Field("mac", who.mac);
}

}  // namespace

// Success counts only when finished is also set. Any other status except cancelled, including
// success without finished, reads "failed".
const char *ResultWord(const JobResult &r) {
  return r.status == kResultSuccess && r.finished ? "updated"
         : r.status == kResultCancelled           ? "cancelled"
                                                  : "failed";
}

std::string JsonQuote(const std::string &text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t n = Utf8Length(text, i);
      out += n > 0 ? text.substr(i, n) : "\\ufffd";
      i += n > 0 ? n : 1;
      continue;
    }
    ++i;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

JsonProgress::JsonProgress(std::FILE *out) : out_(out), startMs_(Common_MonotonicMs()) {}

// last_ remembers, for each job index, the phase, percent and time of the last line actually
// written.
void JsonProgress::Progress(int index, const JobResult &who, const ProgressLine &line,
                            const char *status) {
  const std::int64_t now = Common_MonotonicMs();
  auto it = last_.find(index);
  if (it != last_.end()) {
    const Last &last = it->second;
    // Dropped when the phase is the same and the percent is either unchanged, whatever the time,
    // or changed within the gap. Byte counts that move without moving the percent are therefore
    // not shown on their own.
    if (last.phase == line.phase &&
        (last.percent == line.percent || now - last.ms < kProgressGapMs))
      return;
  }
  // Only written lines are recorded, so the gap is measured from the last line a reader saw.
  last_[index] = Last{line.phase, line.percent, now};
  // The time is in seconds since this object was built, with millisecond places.
  std::fprintf(out_,
               "{\"type\":\"progress\",\"time\":%.3f,%s,\"phase\":\"%s\",\"percent\":%d,"
               "\"bytes\":%llu,\"total\":%llu,\"status\":\"%s\",\"message\":%s}\n",
               static_cast<double>(now - startMs_) / 1000.0, CameraFields(who).c_str(),
               PhaseId(line.phase), line.percent, static_cast<unsigned long long>(line.bytesSent),
               static_cast<unsigned long long>(line.bytesTotal), status,
               JsonQuote(line.note).c_str());
  // Flushed per line so that a reader piping the stream gets each object as soon as it is made.
  std::fflush(out_);
}

void JsonProgress::Summary(const std::vector<JobResult> &results) {
  // One summary object per result, in the order given, with a single flush after the last one.
  for (const auto &r : results)
    std::fprintf(out_,
                 "{\"type\":\"summary\",%s,\"status\":\"%s\",\"seconds\":%d,\"message\":%s}\n",
                 CameraFields(r).c_str(), ResultWord(r), r.seconds, JsonQuote(r.message).c_str());
  std::fflush(out_);
}

std::string ReportJson(const std::string &package, const std::string &md5,
                       const std::vector<JobResult> &results) {
  int updated = 0, failed = 0, cancelled = 0;
  std::string cameras;
  for (const auto &r : results) {
    const std::string word = ResultWord(r);
    (word == "updated" ? updated : word == "cancelled" ? cancelled : failed) += 1;
    // The separator goes before every entry except the first, so the array has no trailing comma.
    if (!cameras.empty()) cameras += ",\n";
    cameras += "    {" + CameraFields(r) + ",\"result\":\"" + word +
               "\",\"seconds\":" + std::to_string(r.seconds);
    // A reason appears only for cameras that were not updated, so a successful entry has no reason
    // member at all.
    if (word != "updated") cameras += ",\"reason\":" + JsonQuote(r.message);
    cameras += "}";
  }
  // The line break after the last entry is added only when there are entries, so an empty fleet
  // gives "[" and "  ]" on consecutive lines.
  return "{\n  \"package\": " + JsonQuote(package) + ",\n  \"md5\": " + JsonQuote(md5) +
         ",\n  \"updated\": " + std::to_string(updated) +
         ",\n  \"failed\": " + std::to_string(failed) +
         ",\n  \"cancelled\": " + std::to_string(cancelled) + ",\n  \"cameras\": [\n" + cameras +
         (cameras.empty() ? "" : "\n") + "  ]\n}\n";
}

}  // namespace updatectl
