// Helpers shared by the test suites.
#pragma once

#include "core/wyn_i.h"

#include <fstream>
#include <iterator>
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

// Whole files as bytes; inline so that the fuzz build, which has no test
// support library, shares them.
inline void write_file(std::string const &path, std::vector<unsigned char> const &bytes)
{
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<char const *>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::vector<unsigned char> read_file(std::string const &path)
{
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A local web server over a directory, on 127.0.0.1; it ends itself after
// two minutes at the latest, and is stopped with the object. port() is 0
// when it could not be started.
class HttpServer {
public:
  explicit HttpServer(std::string const &dir);
  ~HttpServer();
  HttpServer(HttpServer const &) = delete;
  HttpServer &operator=(HttpServer const &) = delete;
  int port() const { return port_; }

private:
  int pid_ = 0;
  int port_ = 0;
};

// Runs a shell command, returns its exit status; its standard output goes to *out.
int run(std::string const &command, std::string *out = nullptr);

// A shell command running a one-line script with the test interpreter.
std::string py(std::string const &script);

} // namespace wyntest
