// The dynamic-library layer over the platform loader.
#include "core/dl.h"
#include "core/wyn_i.h"
#include "platform/platform.h"

#include <cctype>
#include <cstdio>
#include <cstring>

namespace {

// Opens libraries under several spellings of a name, looks up symbols and walks directory
// patterns, all through the vek_sys_ loader calls. The reason for a failure travels in the
// loader's last-error value, which vek_dl_open and vek_dl_foreach_file also set themselves;
// vek_dl_error_text reads it, so ask for the text before making another loader call. That text
// lives in this one buffer and lasts until the next request.
char error_buffer[260];

// name + suffix into buf; false when it does not fit the loader's limit.
bool join(char *buf, char const *name, size_t len, char const *suffix)
{
  size_t s = std::strlen(suffix);
  // Callers pass buffers of VEK_SYS_MAX_PATH + 1 bytes, so a name of exactly the limit still has
  // room for its NUL.
  if (len + s > VEK_SYS_MAX_PATH) return false;
  std::memcpy(buf, name, len);
  // Copying s + 1 bytes brings the NUL along, which ends the string even for an empty suffix.
  std::memcpy(buf + len, suffix, s + 1);
  for (char *p = buf; *p; ++p)
    if (*p == '\\') *p = '/';
  return true;
}

} // namespace

extern "C" {

int vek_dl_init(void) { return 0; }

int vek_dl_exit(void) { return 0; }

vek_dl_handle_t vek_dl_open(char const *name)
{
  if (!name || !*name) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return nullptr;
  }
  size_t len = std::strlen(name);
  char buf[VEK_SYS_MAX_PATH + 1];
  uint32_t first_error = 0;
  auto attempt = [&](size_t n, char const *suffix) -> void * {
    if (!join(buf, name, n, suffix)) {
      if (!first_error) first_error = VEK_SYS_NAME_TOO_LONG;
      return nullptr;
    }
    void *h = vek_sys_load_library(buf);
    // Written only while still 0, so later spellings cannot replace the first reason.
    if (!h && !first_error) first_error = vek_sys_get_last_error();
    return h;
  };
  if (void *h = attempt(len, "")) return h;
  if (void *h = attempt(len, ".so")) return h;
  // "libfoo-0" names the shared object libfoo.so.0.
  size_t d = len;
  while (d > 0 && std::isdigit(static_cast<unsigned char>(name[d - 1]))) --d;
  // d > 1 demands at least one character before the hyphen, so "-5" is not tried this way.
  if (d < len && d > 1 && name[d - 1] == '-') {
    char suffix[VEK_SYS_MAX_PATH + 1];
    // A version cut short here is never loaded: the suffix then fills the whole limit, and join
    // refuses it with the name in front.
    std::snprintf(suffix, sizeof suffix, ".so.%s", name + d);
    if (void *h = attempt(d - 1, suffix)) return h;
  }
  // Report the first attempt's reason: it names the file as the caller gave it.
  vek_sys_set_last_error(first_error);
  return nullptr;
}

vek_dl_fn vek_dl_symbol(vek_dl_handle_t handle, char const *name)
{
  return vek_sys_get_proc_address(handle, name);
}

int vek_dl_close(vek_dl_handle_t handle) { return vek_sys_free_library(handle) ? 0 : 1; }

int vek_dl_foreach_file(char const *directories, vek_dl_file_fn callback, void *data)
{
  if (!directories || !callback) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return 0;
  }
  char host[VEK_SYS_MAX_PATH + 1];
  size_t host_len = 0;
  char const *p = directories;
  while (*p) {
    char const *end = std::strchr(p, ';');
    size_t n = end ? size_t(end - p) : std::strlen(p);
    char const *element = p;
    // Moves on before the element is examined, so each continue below goes to the next one; empty
    // elements, as in "a;;b", are skipped.
    p = end ? end + 1 : p + n;
    if (!n) continue;
    char dir[2 * VEK_SYS_MAX_PATH + 2];
    size_t used = 0;
    if (n >= 2 && element[0] == '.' && (element[1] == '/' || element[1] == '\\')) {
      // The host's directory is looked up at most once per call and kept for later "./" elements.
      if (!host_len) {
        if (!vek_sys_module_file_name(host, sizeof host)) return 0;
        char *slash = std::strrchr(host, '/');
        host_len = slash ? size_t(slash - host) : 0;
        if (!host_len) return 0;
      }
      std::memcpy(dir, host, host_len);
      used = host_len;
      element += 1; // keep the separator
      n -= 1;
    }
    // The directory, a separator and the wildcard of the loader's pattern.
    if (used + n + 2 > VEK_SYS_MAX_PATH) {
      vek_sys_set_last_error(VEK_SYS_NAME_TOO_LONG);
      return 0;
    }
    std::memcpy(dir + used, element, n);
    dir[used + n] = '\0';
    for (char *c = dir; *c; ++c)
      if (*c == '\\') *c = '/';
    vek_sys_find_data_t entry;
    vek_sys_find_t *find = vek_sys_find_first_file(dir, &entry);
    if (!find) continue;
    do {
      if (entry.attributes &
          (VEK_SYS_ATTR_DIRECTORY | VEK_SYS_ATTR_DEVICE | VEK_SYS_ATTR_OFFLINE))
        continue;
      if (int r = callback(dir, entry.name, data)) {
        // Closing comes before setting the error, so the close cannot overwrite the cancelled
        // code.
        vek_sys_find_close(find);
        vek_sys_set_last_error(VEK_SYS_CANCELLED);
        return r;
      }
    } while (vek_sys_find_next_file(find, &entry));
    vek_sys_find_close(find);
  }
  return 0;
}

char const *vek_dl_error_text(void)
{
  uint32_t code = vek_sys_get_last_error();
  if (!vek_sys_format_message(code, error_buffer, sizeof error_buffer))
    std::snprintf(error_buffer, sizeof error_buffer, "Unknown error %u occurred.", unsigned(code));
  return error_buffer;
}

} // extern "C"
