// Binding codec libraries at run time by library and function names, with
// the functions linked in and stub functions as fallbacks.
#include "core/dl.h"
#include "core/wyn_i.h"

#define VEK_SOURCE "..\\src\\util.c"

namespace {

void message(wyn_bool_t show_errors, char const *fmt, char const *a, char const *b,
             char const *c = nullptr)
{
  if (show_errors)
    vek_fail(fmt, a, b, c);
  else
    vek_report(fmt, a, b, c);
}

} // namespace

extern "C" {

// Tries each library name in order, then the linked-in functions. Returns 0 with every entry of
// functions filled, or 1 with all of them null.
int vek_open_codec_library(wyn_bool_t show_errors, char const *description,
                           char const *const library_names[], vek_codec_function_t const *table,
                           vek_dl_fn *functions, vek_dl_handle_t *handle)
{
  size_t count = 0;
  while (table && table[count].name) ++count;
  char const *failed_library = nullptr;  // last library that lacked a function
  char const *failed_function = nullptr; // that function
  char const *unopened = nullptr;        // first name that did not open
  // Stays null when linked-in functions are used, which vek_close_codec_library accepts as nothing
  // to close.
  if (handle) *handle = nullptr;

  if (library_names && library_names[0]) {
    vek_dl_init();
    for (size_t n = 0; library_names[n]; ++n) {
      char const *name = library_names[n];
      vek_debug("Attempting to open %s (%s).", description, name);
      vek_dl_handle_t lib = vek_dl_open(name);
      if (!lib) {
        if (!unopened) unopened = name;
        continue;
      }
      vek_debug("Opened %s (%s).", description, name);
      char const *missing = nullptr;
      for (size_t i = 0; i < count; ++i) {
        vek_dl_fn fn = vek_dl_symbol(lib, table[i].name);
        // A stub counts as found, so a library is rejected only for a function that has none.
        if (!fn) fn = table[i].stub_fn;
        functions[i] = fn;
        if (!fn && !missing) missing = table[i].name;
      }
      if (!missing) {
        if (handle) *handle = lib;
        // Returns without vek_dl_exit; vek_close_codec_library makes that call once the library is
        // closed.
        return 0;
      }
      // Entries already taken from this library are overwritten by the next one that opens or by
      // the fallback loop below.
      vek_dl_close(lib);
      vek_debug("Cannot use %s (%s) - missing function \"%s\".", description, name, missing);
      failed_library = name;
      failed_function = missing;
    }
    vek_dl_exit();
  } else {
    // Without names to try, this word takes the library's place in the error message.
    failed_library = "static";
  }

  char const *missing = nullptr;
  for (size_t i = 0; i < count; ++i) {
    vek_dl_fn fn = table[i].static_fn ? table[i].static_fn : table[i].stub_fn;
    functions[i] = fn;
    if (!fn && !missing) missing = table[i].name;
  }
  if (!missing) return 0;

  // Clears a partly filled table so that no caller sees a mix of set and missing functions.
  for (size_t i = 0; i < count; ++i) functions[i] = nullptr;
  // A function missed by an opened library keeps precedence; the linked-in one is named only when
  // no libraries were listed.
  if (failed_library && !failed_function) failed_function = missing;
  if (failed_function)
    message(show_errors, "Unable to load %s (%s) function \"%s\".", description, failed_library,
            failed_function);
  else
    message(show_errors, "Unable to load %s (%s).", description, unopened ? unopened : "");
  return 1;
}

void vek_close_codec_library(vek_dl_handle_t handle)
{
  // A null handle means no vek_dl_init is left to balance.
  if (!handle) return;
  vek_dl_close(handle);
  vek_dl_exit();
}

} // extern "C"
