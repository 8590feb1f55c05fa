// The comment list of a stream's out-of-band data, and the encodings table
// with the precision of each encoding.
#include "core/wyn_i.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// Holds a stream's comments as a heap array of heap strings ended by a null pointer; the count is
// not stored but found by walking to that null. Every append ends in append_owned, which keeps the
// terminator in place, and wyn_delete_comments frees strings and array together. Apart from the
// list, a constant table describes the encodings, and wyn_precision maps an encoding and its
// sample size to a precision, with 0 for a pair it does not accept.
constexpr wyn_encodings_info_t encodings[WYN_ENCODINGS] = {
  {0, "n/a", "Unknown or not applicable"},
  {0, "Signed PCM", "Signed Integer PCM"},
  {0, "Unsigned PCM", "Unsigned Integer PCM"},
  {0, "F.P. PCM", "Floating Point PCM"},
  {0, "F.P. PCM", "Floating Point (text) PCM"},
  {0, "FLAC", "FLAC"},
  {0, "HCOM", "HCOM"},
  {0, "WavPack", "WavPack"},
  {0, "F.P. WavPack", "Floating Point WavPack"},
  {WYN_LOSSY1, "u-law", "u-law"},
  {WYN_LOSSY1, "A-law", "A-law"},
  {WYN_LOSSY1, "G.721 ADPCM", "G.721 ADPCM"},
  {WYN_LOSSY1, "G.723 ADPCM", "G.723 ADPCM"},
  {WYN_LOSSY1, "CL ADPCM (8)", "CL ADPCM (from 8-bit)"},
  {WYN_LOSSY1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
  {WYN_LOSSY1, "MS ADPCM", "MS ADPCM"},
  {WYN_LOSSY1, "IMA ADPCM", "IMA ADPCM"},
  {WYN_LOSSY1, "OKI ADPCM", "OKI ADPCM"},
  {WYN_LOSSY1, "DPCM", "DPCM"},
  {0, "DWVW", "DWVW"},
  {0, "DWVWN", "DWVWN"},
  {WYN_LOSSY2, "GSM", "GSM"},
  {WYN_LOSSY2, "MPEG audio", "MPEG audio (layer I, II or III)"},
  {WYN_LOSSY2, "Vorbis", "Vorbis"},
  {WYN_LOSSY2, "AMR-WB", "AMR-WB"},
  {WYN_LOSSY2, "AMR-NB", "AMR-NB"},
  {WYN_LOSSY2, "CVSD", "CVSD"},
  {WYN_LOSSY2, "LPC10", "LPC10"},
  {WYN_LOSSY2, "Opus", "Opus"},
};

// A wanted size of 0 serves encodings without a fixed sample size: they accept only bits == 0.
unsigned only_at(unsigned bits, unsigned wanted, unsigned precision)
{
  return bits == wanted ? precision : 0;
}

// Takes ownership of a heap text.
void append_owned(wyn_comments_t *comments, char *text)
{
  // The two extra slots are for the new text and the closing null: a list of 2 grows to 4
  // pointers, text in slot 2, null in slot 3. A null list counts as 0, so the first append creates
  // the array.
  size_t n = wyn_num_comments(*comments);
  *comments = static_cast<wyn_comments_t>(vek_realloc(*comments, (n + 2) * sizeof **comments));
  (*comments)[n] = text;
  (*comments)[n + 1] = nullptr;
}

} // namespace

extern "C" {

wyn_encodings_info_t const *wyn_get_encodings_info(void) { return encodings; }

unsigned wyn_precision(wyn_encoding_t encoding, unsigned bits)
{
  switch (encoding) {
  case WYN_ENCODING_SIGNED_PCM: return bits <= 32 ? bits : 0;
  case WYN_ENCODING_UNSIGNED_PCM:
  case WYN_ENCODING_FLAC:
  // Whole bytes only: 24 gives 24, while 20 gives 0, though signed PCM above accepts it.
  case WYN_ENCODING_WAVPACK: return bits >= 8 && bits <= 32 && bits % 8 == 0 ? bits : 0;
  case WYN_ENCODING_FLOAT_PCM:
  case WYN_ENCODING_WAVPACK_FLOAT: return bits == 32 ? 25 : bits == 64 ? 54 : 0;
  case WYN_ENCODING_FLOAT_TEXT: return only_at(bits, 0, 54);
  case WYN_ENCODING_HCOM: return only_at(bits, 8, 8);
  case WYN_ENCODING_DPCM:
  case WYN_ENCODING_DWVW: return bits;
  case WYN_ENCODING_ULAW: return only_at(bits, 8, 14);
  case WYN_ENCODING_ALAW: return only_at(bits, 8, 13);
  case WYN_ENCODING_G721:
  case WYN_ENCODING_OKI_ADPCM: return only_at(bits, 4, 12);
  case WYN_ENCODING_G723: return bits == 3 ? 8 : bits == 5 ? 14 : 0;
  case WYN_ENCODING_CL_ADPCM8: return bits ? 8 : 0;
  case WYN_ENCODING_CL_ADPCM16:
  case WYN_ENCODING_IMA_ADPCM: return only_at(bits, 4, 13);
  case WYN_ENCODING_MS_ADPCM: return only_at(bits, 4, 14);
  case WYN_ENCODING_DWVWN:
  case WYN_ENCODING_GSM:
  case WYN_ENCODING_VORBIS:
  case WYN_ENCODING_AMR_WB:
  case WYN_ENCODING_AMR_NB:
  case WYN_ENCODING_LPC10:
  case WYN_ENCODING_OPUS: return only_at(bits, 0, 16);
  case WYN_ENCODING_CVSD: return only_at(bits, 1, 16);
  default: return 0; // MPEG audio, unknown, out of range
  }
}

void wyn_init_encodinginfo(wyn_encoding_info_t *encoding)
{
  if (!encoding) return;
  encoding->byte_order_swap = WYN_OPTION_DEFAULT;
  encoding->nibble_swap = WYN_OPTION_DEFAULT;
  encoding->bit_reverse = WYN_OPTION_DEFAULT;
  // No finite compression level equals HUGE_VAL, so 0 and negative levels stay distinct from this
  // initial value.
  encoding->compression = HUGE_VAL;
}

size_t wyn_num_comments(wyn_comments_t comments)
{
  size_t n = 0;
  if (comments)
    while (comments[n]) ++n;
  return n;
}

void wyn_append_comment(wyn_comments_t *comments, char const *text)
{
  // The list needs a duplicate of its own, because wyn_delete_comments frees each entry.
  if (comments && text) append_owned(comments, vek_strdup(text));
}

void vek_append_comment_lines(wyn_comments_t *comments, char const *text)
{
  if (!comments || !text) return;
  // Each newline closes one entry, empty ones included: "a\n\nb" gives "a", "" and "b".
  while (char const *newline = std::strchr(text, '\n')) {
    size_t len = size_t(newline - text);
    char *line = static_cast<char *>(vek_realloc(nullptr, len + 1));
    std::memcpy(line, text, len);
    line[len] = '\0';
    append_owned(comments, line);
    text = newline + 1;
  }
  // Text after the last newline is an entry only if there is some, so "a\n" gives just "a".
  if (*text) wyn_append_comment(comments, text);
}

wyn_comments_t wyn_copy_comments(wyn_comments_t comments)
{
  // Stays null when there is nothing to copy, even if the source is an allocated list with no
  // entries.
  wyn_comments_t copy = nullptr;
  for (size_t i = 0, n = wyn_num_comments(comments); i < n; ++i)
    wyn_append_comment(&copy, comments[i]);
  return copy;
}

void wyn_delete_comments(wyn_comments_t *comments)
{
  if (!comments || !*comments) return;
  for (char **p = *comments; *p; ++p) std::free(*p);
  std::free(*comments);
  *comments = nullptr;
}

char *vek_join_comments(wyn_comments_t comments)
{
  size_t const n = wyn_num_comments(comments);
  size_t len = 0;
  // The extra 1 pays for a newline, or for the final NUL after the last entry: "ab" and "c" need 3
  // + 2 = 5 bytes. An empty list still gets 1 byte, so the result is a heap string in either case.
  for (size_t i = 0; i < n; ++i) len += std::strlen(comments[i]) + 1;
  char *text = static_cast<char *>(vek_realloc(nullptr, len ? len : 1));
  char *p = text;
  for (size_t i = 0; i < n; ++i) {
    if (i) *p++ = '\n';
    size_t l = std::strlen(comments[i]);
    std::memcpy(p, comments[i], l);
    p += l;
  }
  *p = '\0';
  return text;
}

char const *wyn_find_comment(wyn_comments_t comments, char const *key)
{
  if (!comments || !key) return nullptr;
  size_t const len = std::strlen(key);
  // The first match wins. Testing for '=' right after the key stops "art" from matching
  // "artist=x". The result points into the list's own string, so it is valid only as long as that
  // entry.
  for (char **p = comments; *p; ++p)
    if (vek_strncasecmp(*p, key, len) == 0 && (*p)[len] == '=') return *p + len + 1;
  return nullptr;
}

} // extern "C"
