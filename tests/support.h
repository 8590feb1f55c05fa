// Helpers shared by the test suites.
#pragma once

#include "core/wyn_i.h"

#include <string>
#include <vector>

namespace wyntest {

struct Message {
  unsigned level;
  std::string source;
  std::string text;
};

// Captures every message while alive (and restores the previous handler and
// verbosity afterwards).
class MessageCapture {
public:
  MessageCapture();
  ~MessageCapture();
  std::vector<Message> const &messages() const;
  bool contains(std::string const &text) const; // any message containing text
  void clear();
};

// A fresh directory under the build tree, removed with its files on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  std::string path(std::string const &name) const;
  std::string const &dir() const { return dir_; }

private:
  std::string dir_;
};

void write_file(std::string const &path, std::vector<unsigned char> const &bytes);
std::vector<unsigned char> read_file(std::string const &path);

// Runs a shell command, returns its exit status; its standard output goes to *out.
int run(std::string const &command, std::string *out = nullptr);

} // namespace wyntest
