// What both fuzz targets share: a quiet library, a scratch directory in memory
// where one exists, and standard input marked as taken so that nothing waits
// on it.
#pragma once

#include "core/wyn_i.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <vector>
#include <unistd.h>

namespace wynfuzz {

inline void silent(unsigned, char const *, char const *, va_list) {}

inline std::string &scratch()
{
  static std::string dir;
  return dir;
}

inline void remove_scratch()
{
  std::error_code ignored;
  if (!scratch().empty()) std::filesystem::remove_all(scratch(), ignored);
}

// Makes the scratch directory and enters it, so that file names in effect
// options stay inside it.
inline void setup()
{
  wyn_init();
  wyn_globals_t *g = wyn_get_globals();
  g->message_handler = silent;
  g->max_log_level = 0;
  g->stdin_user = "the fuzzer";
  g->stdout_user = "the fuzzer";
  char shm[] = "/dev/shm/wyn-fuzz-XXXXXX";
  std::string tmp = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    "/wyn-fuzz-XXXXXX";
  char *made = mkdtemp(shm);
  if (!made) made = mkdtemp(tmp.data());
  if (!made || chdir(made) != 0) std::abort();
  scratch() = made;
  std::atexit(remove_scratch);
  // Kept loaded for the whole run, so that the leak report at the end still
  // names the sound-file library's frames (the handler unloads it after each
  // stream); its own leaks are suppressed by that name.
  (void)dlopen("libsndfile.so.1", RTLD_NOW);
}

// The effects the effects target runs, in table order; byte 0 of its input
// picks one. The chain ends take stream records rather than words.
inline std::vector<wyn_effect_handler_t const *> const &fuzzable_effects()
{
  static std::vector<wyn_effect_handler_t const *> const list = [] {
    std::vector<wyn_effect_handler_t const *> v;
    for (wyn_effect_getter_fn const *g = wyn_get_effect_fns(); *g; ++g) {
      wyn_effect_handler_t const *h = (*g)();
      if (!h || !h->name || !std::strcmp(h->name, "input") || !std::strcmp(h->name, "output"))
        continue;
      v.push_back(h);
    }
    return v;
  }();
  return list;
}

} // namespace wynfuzz
