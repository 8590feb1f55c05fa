// Comment texts as the Vorbis comment blocks of FLAC and Ogg Vorbis hold
// them: name=value, so a text without '=' gets the name "Comment".
#ifndef VEK_VORBIS_COMMENT_H
#define VEK_VORBIS_COMMENT_H

#include "core/wyn_i.h"

#include <cstring>

// A heap copy (free with vek_realloc) of the entry for one stream comment;
// *length is its length without the terminator.
inline char *vek_vorbis_comment_entry(char const *comment, size_t *length)
{
  char const *prefix = std::strchr(comment, '=') ? "" : "Comment=";
  size_t const a = std::strlen(prefix), b = std::strlen(comment);
  char *text = static_cast<char *>(vek_realloc(nullptr, a + b + 1));
  std::memcpy(text, prefix, a);
  std::memcpy(text + a, comment, b + 1);
  *length = a + b;
  return text;
}

#endif
