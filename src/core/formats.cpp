// The format table, lookup by name, file-type detection from a stream's
// first bytes and the plug-in formats.
#include "core/dl.h"
#include "core/getters.h"
#include "core/wyn_i.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

// Keeps one table of format getters, built-in entries first and plug-ins after them, and finds
// handlers in it by name or guesses a type from leading bytes. A lookup that misses starts the
// plug-in scan, which loads each accepted library and appends its getter, and then searches again.
// The table, its fill count and the scanned flag are shared without locking, so lookups that may
// scan must not run concurrently.
#define VEK_SOURCE "..\\src\\formats.c"

namespace {

constexpr size_t max_formats = 106; // built-in and plug-in entries together

#define VEK_FORMAT_ENTRY(n) {nullptr, vek_##n##_format_fn},
// The extra element is never filled and so stays zero, which ends every walk over the table even
// when all 106 entries are used.
wyn_format_table_entry_t format_table[max_formats + 1] = {VEK_FORMAT_GETTERS(VEK_FORMAT_ENTRY)};
#undef VEK_FORMAT_ENTRY

// Index of the next free slot; plug-in entries are written from here on.
size_t formats_in_use = VEK_BUILTIN_FORMATS;
bool plugins_scanned;

constexpr char plugin_directories[] = "./wynlib";
constexpr char plugin_marker[] = "wyn_fmt_";

// Returns the first match in table order, so a built-in handler wins over a plug-in with the same
// alias. Getters that return null are passed over.
wyn_format_handler_t const *search(char const *name, wyn_bool_t skip_devices)
{
  // Up to the terminating entry: plug-in entries left behind by
  // vek_format_quit stay usable, as their libraries stay loaded.
  for (size_t i = 0; i < max_formats && format_table[i].getter; ++i) {
    wyn_format_handler_t const *h = format_table[i].getter();
    if (!h || !h->names) continue;
    if (skip_devices && (h->flags & WYN_FORMAT_DEVICE)) continue;
    for (char const *const *alias = h->names; *alias; ++alias)
      if (!vek_strcasecmp(*alias, name)) return h;
  }
  return nullptr;
}

int plugin_callback(char const *directory, char const *file_name, void *)
{
  return vek_load_format_plugin(directory, file_name);
}

// The length test comes first, so a short header is a mismatch and nothing is read past n. The
// explicit len lets NUL bytes take part in the comparison.
bool bytes_at(unsigned char const *b, size_t n, size_t offset, char const *text, size_t len)
{
  return n >= offset + len && !std::memcmp(b + offset, text, len);
}

// Each text must have at least four bytes, as exactly four are compared.
bool any_of_at0(unsigned char const *b, size_t n, std::initializer_list<char const *> texts)
{
  for (char const *t : texts)
    if (bytes_at(b, n, 0, t, 4)) return true;
  return false;
}

} // namespace

extern "C" {

wyn_format_table_entry_t *wyn_get_format_fns(void) { return format_table; }

// Searches, and on a miss scans for plug-ins and searches once more; the second wyn_format_init
// call returns -1 and ends the loop. A null name skips the search and just makes sure the scan has
// run.
wyn_format_handler_t const *wyn_find_format(char const *name, wyn_bool_t skip_devices)
{
  for (;;) {
    if (name) {
      char *copy = vek_strdup(name);
      // Anything from the first ';' on is dropped for the comparison: "wav;x" looks up "wav".
      if (char *semi = std::strchr(copy, ';')) *semi = '\0';
      wyn_format_handler_t const *h = search(copy, skip_devices);
      vek_free(copy);
      if (h) return h;
    }
    if (wyn_format_init() != 0) return nullptr;
  }
}

// The first matching test decides. Returns a static name, or null if nothing matches; extension
// may be null and matters only to the last test.
char const *vek_detect_file_type(unsigned char const *b, size_t n, char const *extension)
{
  auto at = [&](size_t offset, char const *text, size_t len) {
    return bytes_at(b, n, offset, text, len);
  };
  if (at(0, "Creative Voice File\x1a", 20)) return "voc";
  if (at(0, "SOUND SAMPLE DATA", 17)) return "smp";
  if (at(0, "ALawSoundFile**", 15)) return "wve";
  if (at(16, "ring.bin\0", 9)) return "gsrt";
  if (at(0, "#!AMR-WB\n", 9)) return "amr-wb";
  if (at(0, "\x37\0\0\x10\x6d\0\0\x10", 8)) return "prc";
  if (at(0, "NIST_1A", 7)) return "sph";
  if (at(0, "#!AMR\n", 6)) return "amr-nb";
  if (at(0, "LM8953", 6)) return "txw";
  if (at(0, "SOUND\x1a", 6)) return "sndt";
  // The first Ogg page has a 27-byte header and, here, one segment-table byte, so its packet
  // starts at 28. A Vorbis packet opens with a type byte, which moves its name to 29.
  if (at(29, "vorbis", 6) && at(0, "OggS", 4)) return "vorbis";
  if (at(28, "OpusHead", 8) && at(0, "OggS", 4)) return "opus";
  if (at(28, "Speex\0", 6) && at(0, "OggS", 4)) return "speex";
  if (at(128, "HCOM", 4) && at(65, "FSSD", 4)) return "hcom";
  // The container tag alone is not enough, since RIFF files also hold other content; the form type
  // at byte 8 must agree.
  if (at(8, "WAVE", 4) && any_of_at0(b, n, {"RIFF", "RIFX", "RF64"})) return "wav";
  if (at(8, "AIFF", 4) && at(0, "FORM", 4)) return "aiff";
  if (at(8, "AIFC", 4) && at(0, "FORM", 4)) return "aifc";
  if (at(8, "8SVX", 4) && at(0, "FORM", 4)) return "8svx";
  if (at(8, "MAUD", 4) && at(0, "FORM", 4)) return "maud";
  if (any_of_at0(b, n, {"XA\0\0", "XAI\0", "XAJ\0"})) return "xa";
  // The magic number is accepted in both byte orders, as for several types below.
  if (any_of_at0(b, n, {".snd", "dns.", "\0ds.", ".sd\0"})) return "au";
  if (at(0, "fLaC", 4)) return "flac";
  if (at(0, "2BIT", 4)) return "avr";
  if (at(0, "caff", 4)) return "caf";
  if (at(0, "wvpk", 4)) return "wv";
  if (at(0, " paf", 4)) return "paf";
  if (any_of_at0(b, n,
                 {"\x64\xa3\x01\0", "\0\x01\xa3\x64", "\x64\xa3\x02\0", "\0\x02\xa3\x64",
                  "\x64\xa3\x03\0", "\0\x03\xa3\x64", "\x64\xa3\x04\0"}))
    return "sf";
  if (any_of_at0(b, n, {".Wyn", "nyW."})) return "wyn";
  // Byte 7 takes part: all eight bytes must have been read.
  if (extension && !vek_strcasecmp(extension, "snd") && n >= 8 && !b[0] && !b[1] && !b[7])
    return "sndr";
  return nullptr;
}

int wyn_format_init(void)
{
  if (plugins_scanned) return -1;
  // Set before the scan, so that a lookup made while a plug-in loads cannot start a second scan.
  plugins_scanned = true;
  vek_dl_init();
  vek_dl_foreach_file(plugin_directories, plugin_callback, nullptr);
  return 0;
}

void vek_format_quit(void)
{
  if (plugins_scanned) vek_dl_exit();
  plugins_scanned = false;
  // A later scan starts again at the first plug-in slot and overwrites the old entries.
  formats_in_use = VEK_BUILTIN_FORMATS;
}

// Derives the entry point from the file name: "wyn_fmt_foo.so" must export vek_foo_format_fn. An
// unsuitable file gives 0, just like a loaded one; only a full table gives -1.
int vek_load_format_plugin(char const *directory, char const *file_name)
{
  char const *marker = std::strstr(file_name, plugin_marker);
  if (!marker) return 0;
  char const *type = marker + sizeof plugin_marker - 1;
  char const *dot = std::strrchr(type, '.');
  if (!dot || dot == type) return 0;
  int type_len = int(dot - type);
  char entry_name[1024];
  int n = std::snprintf(entry_name, sizeof entry_name, "vek_%.*s_format_fn", type_len, type);
  // A truncated name could refer to a different symbol, so the file is skipped.
  if (n < 0 || size_t(n) >= sizeof entry_name) return 0;

  char path[2048];
  n = std::snprintf(path, sizeof path, "%s/%s", directory, file_name);
  if (n < 0 || size_t(n) >= sizeof path) return 0;
  vek_dl_handle_t lib = vek_dl_open(path);
  vek_dl_fn fn = lib ? vek_dl_symbol(lib, entry_name) : nullptr;
  vek_debug("opening format plugin `%s': library %p, entry point %p\n", entry_name, lib,
            reinterpret_cast<void *>(fn));
  if (!lib) return 0;
  auto getter = reinterpret_cast<wyn_format_getter_fn>(fn);
  wyn_format_handler_t const *h = getter ? getter() : nullptr;
  // Only the patch level, the lowest byte, may differ from the library's.
  if (!h || (h->version_code & ~0xffu) != (WYN_VERSION_CODE & ~0xffu)) {
    vek_dl_close(lib);
    return 0;
  }
  // Tested before the write, as the slot at max_formats must remain the empty terminator.
  if (formats_in_use >= max_formats) {
    vek_warn("too many plugin formats");
    vek_dl_close(lib);
    return -1;
  }
  // The library stays loaded for the life of the process.
  format_table[formats_in_use].name = nullptr;
  format_table[formats_in_use].getter = getter;
  ++formats_in_use;
  return 0;
}

} // extern "C"
