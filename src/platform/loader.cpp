// Shared-object loading, directory listing and the host program's path, with
// the layer's own last-error number.
#include "platform/platform.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Wraps the POSIX calls for shared objects, directory scans and the program's own path behind
// functions that report through one stored error number. Failures of the dynamic loader also store
// its text, which the message formatter appends while that number is still the last error. A
// directory scan starts with the first-file call, which already delivers an entry, goes on with
// the next-file call and ends with the close call, which releases the handle.
uint32_t last_error;
// The loader's own explanation of the last failed load or lookup; it names the
// missing file or the unresolved symbol, which the number alone cannot.
char last_detail[512];

void set_detail(char const *text)
{
  std::snprintf(last_detail, sizeof last_detail, "%s", text ? text : "");
}

uint32_t from_errno(int e)
{
  switch (e) {
  case 0: return VEK_SYS_OK;
  case ENOENT: return VEK_SYS_PATH_NOT_FOUND;
  case ENAMETOOLONG: return VEK_SYS_NAME_TOO_LONG;
  case EINVAL: return VEK_SYS_BAD_ARGUMENT;
  // Other errno values are moved into a range of their own, so errno 13 becomes 1000013.
  default: return 1000000u + uint32_t(e); // no text: "Unknown error"
  }
}

struct error_text_t {
  uint32_t code;
  char const *text;
};

constexpr error_text_t error_texts[] = {
  {VEK_SYS_OK, "The operation completed successfully."},
  {VEK_SYS_FILE_NOT_FOUND, "The system cannot find the file specified."},
  {VEK_SYS_PATH_NOT_FOUND, "The system cannot find the path specified."},
  {VEK_SYS_INVALID_HANDLE, "The handle is invalid."},
  {VEK_SYS_NOT_ENOUGH_MEMORY, "Not enough memory is available for this command."},
  {VEK_SYS_NO_MORE_FILES, "There are no more files."},
  {VEK_SYS_BAD_ARGUMENT, "The parameter is incorrect."},
  {VEK_SYS_NAME_TOO_LONG, "The file name is too long."},
  {VEK_SYS_MODULE_NOT_FOUND, "The specified module could not be found."},
  {VEK_SYS_PROC_NOT_FOUND, "The specified procedure could not be found."},
  {VEK_SYS_POSSIBLE_DEADLOCK, "The wait would never end: nothing can signal the object."},
  {VEK_SYS_CANCELLED, "The operation was canceled by the user."},
};

} // namespace

struct vek_sys_find_t {
  // The directory stays open for the whole scan, and the path is kept because readdir gives bare
  // names, while stat needs the full path.
  DIR *dir;
  char path[VEK_SYS_MAX_PATH + 1];
};

extern "C" {

void *vek_sys_alloc_zeroed(size_t size)
{
  // A size of 0 still asks for one byte, since vek_realloc with size 0 serves as the release call
  // in vek_sys_find_close.
  void *p = vek_realloc(nullptr, size ? size : 1);
  std::memset(p, 0, size);
  return p;
}

uint32_t vek_sys_get_last_error(void) { return last_error; }

void vek_sys_set_last_error(uint32_t code)
{
  last_error = code;
  // Drops the loader's text, which would otherwise be attached to an unrelated error. Failures
  // that have such a text therefore set last_error directly and then call set_detail.
  last_detail[0] = '\0';
}

size_t vek_sys_format_message(uint32_t code, char *buf, size_t size)
{
  if (!buf || !size) return 0;
  for (auto const &e : error_texts) {
    if (e.code != code) continue;
    int n = (code == last_error && last_detail[0])
                ? std::snprintf(buf, size, "%s (%s)", e.text, last_detail)
                : std::snprintf(buf, size, "%s", e.text);
    // snprintf returns the length the full text would have had, so the stored text is measured
    // instead: with a 10-byte buffer the result is 9, not the length of the whole message.
    return n < 0 ? 0 : std::strlen(buf);
  }
  buf[0] = '\0';
  return 0;
}

void *vek_sys_load_library(char const *name)
{
  if (!name || !*name) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return nullptr;
  }
  // Local binding keeps one plug-in's or codec's symbols out of the others'.
  void *h = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    last_error = VEK_SYS_MODULE_NOT_FOUND;
    set_detail(dlerror());
    return nullptr;
  }
  vek_sys_set_last_error(VEK_SYS_OK);
  return h;
}

vek_sys_proc_t vek_sys_get_proc_address(void *module, char const *name)
{
  if (!module || !name) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return nullptr;
  }
  // Clears any older loader error, so that the text fetched after a failed dlsym belongs to this
  // lookup.
  dlerror();
  void *p = dlsym(module, name);
  if (!p) {
    last_error = VEK_SYS_PROC_NOT_FOUND;
    set_detail(dlerror());
    return nullptr;
  }
  vek_sys_set_last_error(VEK_SYS_OK);
  vek_sys_proc_t fn;
  static_assert(sizeof fn == sizeof p);
  // Copies the bits because C++ does not guarantee a cast from an object pointer to a function
  // pointer.
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

int vek_sys_free_library(void *module)
{
  if (!module) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return 0;
  }
  if (dlclose(module) != 0) {
    last_error = VEK_SYS_BAD_ARGUMENT;
    set_detail(dlerror());
    return 0;
  }
  vek_sys_set_last_error(VEK_SYS_OK);
  return 1;
}

size_t vek_sys_module_file_name(char *buf, size_t size)
{
  if (!buf || size < 2) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return 0;
  }
  // readlink adds no terminator, so one byte is held back for it.
  ssize_t n = readlink("/proc/self/exe", buf, size - 1);
  if (n < 0) {
    vek_sys_set_last_error(from_errno(errno));
    buf[0] = '\0';
    return 0;
  }
  // A result that fills the space may be complete or cut, and the two look alike, so both are
  // refused: a 16-byte buffer accepts paths of up to 14 characters.
  if (size_t(n) >= size - 1) {
    // Possibly cut: a partial path would name the wrong directory.
    vek_sys_set_last_error(VEK_SYS_NAME_TOO_LONG);
    buf[0] = '\0';
    return 0;
  }
  buf[n] = '\0';
  vek_sys_set_last_error(VEK_SYS_OK);
  return size_t(n);
}

int vek_sys_find_next_file(vek_sys_find_t *find, vek_sys_find_data_t *data)
{
  if (!find || !data) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return 0;
  }
  for (;;) {
    // readdir returns null both at the end and on an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    dirent *e = readdir(find->dir);
    if (!e) {
      vek_sys_set_last_error(errno ? from_errno(errno) : uint32_t(VEK_SYS_NO_MORE_FILES));
      return 0;
    }
    if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
    // A name that does not fit the caller's buffer is passed over and the scan goes on, without an
    // error.
    if (std::strlen(e->d_name) >= sizeof data->name) continue;
    std::strcpy(data->name, e->d_name);
    data->attributes = 0;
    char full[2 * VEK_SYS_MAX_PATH + 2];
    std::snprintf(full, sizeof full, "%s/%s", find->path, e->d_name);
    struct stat st;
    // stat follows links, so a link to a directory counts as a directory. A regular file keeps the
    // attribute value 0.
    if (stat(full, &st) != 0)
      data->attributes = VEK_SYS_ATTR_OFFLINE; // dangling link or vanished
    else if (S_ISDIR(st.st_mode))
      data->attributes = VEK_SYS_ATTR_DIRECTORY;
    else if (!S_ISREG(st.st_mode))
      data->attributes = VEK_SYS_ATTR_DEVICE;
    vek_sys_set_last_error(VEK_SYS_OK);
    return 1;
  }
}

vek_sys_find_t *vek_sys_find_first_file(char const *directory, vek_sys_find_data_t *data)
{
  if (!directory || !data) {
    vek_sys_set_last_error(VEK_SYS_BAD_ARGUMENT);
    return nullptr;
  }
  // The path member has room for VEK_SYS_MAX_PATH characters and the terminator, so this check
  // must precede the strcpy below.
  if (std::strlen(directory) > VEK_SYS_MAX_PATH) {
    vek_sys_set_last_error(VEK_SYS_NAME_TOO_LONG);
    return nullptr;
  }
  DIR *d = opendir(directory);
  if (!d) {
    vek_sys_set_last_error(from_errno(errno));
    return nullptr;
  }
  auto *f = static_cast<vek_sys_find_t *>(vek_sys_alloc_zeroed(sizeof(vek_sys_find_t)));
  f->dir = d;
  std::strcpy(f->path, directory);
  if (!vek_sys_find_next_file(f, data)) {
    // Without a first entry there is no handle to return, so the scan is closed here. An empty
    // directory reports "file not found" instead of "no more files"; other errors pass through
    // unchanged.
    uint32_t e = vek_sys_get_last_error();
    vek_sys_find_close(f);
    vek_sys_set_last_error(e == VEK_SYS_NO_MORE_FILES ? uint32_t(VEK_SYS_FILE_NOT_FOUND) : e);
    return nullptr;
  }
  return f;
}

void vek_sys_find_close(vek_sys_find_t *find)
{
  // Null is accepted and ignored. Otherwise the directory is closed before the memory that holds
  // its pointer is released.
  if (!find) return;
  closedir(find->dir);
  vek_realloc(find, 0);
}

} // extern "C"
