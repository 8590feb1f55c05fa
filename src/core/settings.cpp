// The static settings, effects globals and version records, the message
// functions with the default handler, error texts, wyn_basename and the one
// allocator of the library.
#include "core/wyn_i.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/types.h>

namespace {

// Keeps the library's process-wide state in static objects and routes messages and memory requests
// through it. A message function packs its arguments into a va_list and hands them to message,
// which calls whatever handler globals holds, at first the default one that prints to stderr. The
// allocator reports exhaustion along the same path and then ends the process, so its callers need
// no null check after a request for a nonzero size. The accessors return pointers to the live
// objects, so a host's change takes effect at the next call.
void default_message_handler(unsigned level, char const *source, char const *fmt, va_list ap)
{
  if (level > wyn_get_globals()->max_log_level) return;
  char const *s = source ? source : "";
  // "a/b.c" is printed as "b": the part after the last slash, cut at its last dot.
  if (char const *slash = std::strrchr(s, '/')) s = slash + 1;
  size_t len = std::strlen(s);
  if (char const *dot = std::strrchr(s, '.')) len = size_t(dot - s);
  if (len > 127) len = 127;
  std::fprintf(stderr, "%.*s: ", int(len), s);
  std::vfprintf(stderr, fmt, ap);
  std::fputc('\n', stderr);
}

// The initialisers are positional, so their order must follow the fields of wyn_globals_t.
wyn_globals_t globals = {
  2,                       // max_log_level
  default_message_handler, // message_handler
  wyn_false,               // reproducible
  8192,                    // buffer_size
  0,                       // input_buffer_size
  0,                       // random_state
  nullptr,                 // stdin_user
  nullptr,                 // stdout_user
  nullptr,                 // message_source
  nullptr,                 // temp_dir
  wyn_false,               // use_file_magic
  wyn_false,               // allow_threads
  10,                      // min_dft_size_log2
};

wyn_effects_globals_t effects_globals = {WYN_PLOT_OFF, &globals};

#ifndef WYN_BUILD_TIME
#define WYN_BUILD_TIME "unknown"
#endif
#ifndef WYN_COMPILER
#define WYN_COMPILER "unknown"
#endif
#ifndef WYN_TOOLCHAIN_WORD
#define WYN_TOOLCHAIN_WORD "unknown"
#endif

// version_text and architecture start null, which wyn_version_info takes as the sign that they are
// still to be built.
wyn_version_info_t version = {
  sizeof(wyn_version_info_t), 1, WYN_VERSION_CODE, nullptr, WYN_TOOLCHAIN_WORD,
  WYN_BUILD_TIME, nullptr, WYN_COMPILER, nullptr,
};
// Static because the version record keeps pointers to both buffers after the call that fills them.
char version_text[16];
char architecture_text[30];

// Indexed by error code minus 2000, so the order must match the codes and the last entry must
// belong to WYN_ERROR_INVALID_ARGUMENT.
char const *const error_texts[] = {
  "Invalid Audio Header", "Unsupported data format", "Can't allocate memory",
  "Operation not permitted", "Operation not supported", "Invalid argument",
};

void message(unsigned level, char const *fmt, va_list ap)
{
  // A null handler silences the library. The level is not tested here: the default handler
  // filters, a host's own handler gets whatever arrives.
  if (wyn_message_handler_fn h = globals.message_handler) h(level, globals.message_source, fmt, ap);
}

} // namespace

extern "C" {

wyn_globals_t *wyn_get_globals(void) { return &globals; }
wyn_effects_globals_t *wyn_get_effects_globals(void) { return &effects_globals; }

wyn_version_info_t const *wyn_version_info(void)
{
  if (!version.version_text) {
    std::snprintf(version_text, sizeof version_text, "%d.%d.%d", WYN_VERSION_MAJOR,
                  WYN_VERSION_MINOR, WYN_VERSION_PATCH);
    version.version_text = version_text;
  }
  // A little-endian machine with 8-byte long, offset and pointers gives "1288 48 88 L ", with the
  // trailing space when OMP is absent.
  if (!version.architecture) {
    // The real sizes of this build (char, short, long, file offset, float,
    // double, data and function pointer) and its byte order.
    std::snprintf(architecture_text, sizeof architecture_text, "%zu%zu%zu%zu %zu%zu %zu%zu %c %s",
                  sizeof(char), sizeof(short), sizeof(long), sizeof(off_t), sizeof(float),
                  sizeof(double), sizeof(void *), sizeof(void (*)(void)),
                  __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 'L' : 'B',
                  (version.features & 4) ? "OMP" : "");
    version.architecture = architecture_text;
  }
  return &version;
}

// Handlers take a va_list because a variadic function cannot pass its "..." on.
#define VEK_LEVEL_FN(name, level)            \
  void name(char const *fmt, ...)            \
  {                                          \
    va_list ap;                              \
    va_start(ap, fmt);                       \
    message(level, fmt, ap);                 \
    va_end(ap);                              \
  }
VEK_LEVEL_FN(vek_fail_impl, WYN_LOG_FAIL)
VEK_LEVEL_FN(vek_warn_impl, WYN_LOG_WARN)
VEK_LEVEL_FN(vek_report_impl, WYN_LOG_REPORT)
VEK_LEVEL_FN(vek_debug_impl, WYN_LOG_DEBUG)
VEK_LEVEL_FN(vek_debug_detail_impl, WYN_LOG_DEBUG_DETAIL)
VEK_LEVEL_FN(vek_debug_trace_impl, WYN_LOG_DEBUG_TRACE)
#undef VEK_LEVEL_FN

char const *wyn_strerror(int error_code)
{
  // Codes below 2000 are treated as errno values; 2000 gives the first text of the table.
  if (error_code < 2000) return std::strerror(error_code);
  if (error_code <= WYN_ERROR_INVALID_ARGUMENT) return error_texts[error_code - 2000];
  return "Unknown error";
}

size_t wyn_basename(char *buffer, size_t buffer_size, char const *path)
{
  if (!buffer || !buffer_size) return 0;
  char const *name = path ? path : "";
  if (char const *slash = std::strrchr(name, '/')) name = slash + 1;
  size_t len = std::strlen(name);
  // Only the last extension goes: "a/b.tar.gz" gives "b.tar", and ".rc" gives an empty name. The
  // result is cut to fit the buffer and its stored length returned.
  if (char const *dot = std::strrchr(name, '.')) len = size_t(dot - name);
  if (len > buffer_size - 1) len = buffer_size - 1;
  std::memcpy(buffer, name, len);
  buffer[len] = '\0';
  return len;
}

void *vek_realloc(void *ptr, size_t size)
{
  // Size 0 frees an existing block and returns null, whereas a null pointer with size 0 still
  // yields a one-byte block.
  if (ptr && size == 0) {
    std::free(ptr);
    return nullptr;
  }
  void *p = std::realloc(ptr, size ? size : 1);
  if (!p) {
    // vek_fail_impl passes on the message_source it finds, so the source has to be set first.
    globals.message_source = "..\\src\\xmalloc.c";
    vek_fail_impl("out of memory");
    std::exit(2);
  }
  return p;
}

void *vek_calloc(size_t count, size_t size)
{
  // Dividing avoids the wrap that count * size could suffer before the test.
  if (count && size > SIZE_MAX / count) {
    globals.message_source = "..\\src\\xmalloc.c";
    vek_fail_impl("out of memory");
    std::exit(2);
  }
  size_t bytes = count * size;
  // An empty request gives null here, unlike vek_realloc(nullptr, 0).
  if (!bytes) return nullptr;
  return std::memset(vek_realloc(nullptr, bytes), 0, bytes);
}

char *vek_strdup(char const *text)
{
  if (!text) return nullptr;
  size_t n = std::strlen(text) + 1;
  return static_cast<char *>(std::memcpy(vek_realloc(nullptr, n), text, n));
}

int32_t vek_random(void)
{
  // Unsigned arithmetic wraps modulo 2^32 where signed overflow would be undefined. The state is
  // also the result, so equal seeds repeat the sequence; state 0 yields 1013904223.
  globals.random_state = int32_t(uint32_t(globals.random_state) * 1664525u + 1013904223u);
  return globals.random_state;
}

} // extern "C"
