// Helpers shared by the files of the JSON library; not part of its interface.
#pragma once

#include <malloc.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "json/json.h"

namespace json_detail {

// Nodes made without an operation name or caller tag (reading text, duplicating,
// Common_cJSON_CreateArray) are accounted under this tag.
inline constexpr const char *kAnonTag = "Common_cJSON_malloc";

// A zeroed node, accounted under tag and line; null when memory runs out. With text
// above 0, that many bytes follow the node in its block (for its name and value, read
// from text: one allocation per node instead of up to three).
JsonNode *NewNode(const char *tag, int line, size_t text = 0);

// Whether a name or value string of node lies in node's own block; such a text goes
// with the node and is never released by itself.
inline bool InNodeBlock(const JsonNode *node, const char *text) {
  const auto offset = static_cast<size_t>(reinterpret_cast<std::uintptr_t>(text) -
                                          reinterpret_cast<std::uintptr_t>(node));
  // Right behind the node is inside its block whatever its size (another block starts
  // only after the allocator's own header); no other block can lie inside the node's
  // usable size.
  return offset == sizeof(JsonNode) ||
         (offset > sizeof(JsonNode) && offset < malloc_usable_size(const_cast<JsonNode *>(node)));
}

// Releases a text of node (its name or value string) unless it lies in the node's block.
inline void ReleaseText(const JsonNode *node, char *text, const char *tag, int line) {
  if (text != nullptr && !InNodeBlock(node, text)) Common_Free(text, tag, line);
}

// Appends item to array, growing the index under tag; -1 (item untouched) when the
// index cannot grow.
int AppendToArray(JsonNode *array, JsonNode *item, const char *tag, int line);

// Release tags composed from the caller's tag and a node's texts. Composing costs a
// formatted print per released block, so it is done only while accounting is on
// (otherwise the tag has no effect at all).
class ComposedTag {
 public:
  ComposedTag(const char *format, const char *tag, const char *text) {
    if (Common_Memory_IsDebug()) {
      // 126 characters at most, like every composed tag of the tree.
      std::snprintf(buf_, sizeof buf_, format, tag != nullptr ? tag : "",
                    text != nullptr ? text : "");
    } else {
      buf_[0] = '\0';
    }
  }
  const char *get() const { return buf_; }

 private:
  char buf_[127];  // not zeroed: a release per block must stay cheap
};

}  // namespace json_detail
