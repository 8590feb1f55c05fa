// Writes the seed corpora: for the read target, the round trips through every
// writable format and the hand-made files; for the effects target, each
// effect with no words and with a few typical ones.
#include "fuzz_common.h"
#include "handler_stream.h"

#include <cstring>
#include <filesystem>
#include <string>

int main(int argc, char **argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s READ-CORPUS EFFECTS-CORPUS\n", argv[0]);
    return 2;
  }
  std::filesystem::path const read_dir = std::filesystem::absolute(argv[1]);
  std::filesystem::path const effects_dir = std::filesystem::absolute(argv[2]);
  std::filesystem::create_directories(read_dir);
  std::filesystem::create_directories(effects_dir);
  wynfuzz::setup();
  size_t count = 0;
  auto put = [&](std::filesystem::path const &dir, std::string const &name,
                 std::vector<unsigned char> const &bytes) {
    wyntest::write_file((dir / name).string(), bytes);
    ++count;
  };
  for (auto const &f : wyntest::round_trip_fixtures(wynfuzz::scratch(), 200))
    put(read_dir, f.name + "." + f.type, f.bytes);
  for (auto const &f : wyntest::hand_made_fixtures()) put(read_dir, f.name + "." + f.type, f.bytes);

  char const *const word_sets[] = {"", "1000", "1000 0.5q", "-2 300 2", "100h", "1k 2o",
                                   "-n 2000", "3 -7 0.5", "44100", "0.5 -q", "1:00.5 2s", "10%"};
  auto const &effects = wynfuzz::fuzzable_effects();
  for (size_t place = 0; place < effects.size(); ++place) {
    unsigned set = 0;
    for (char const *words : word_sets) {
      std::vector<unsigned char> bytes{static_cast<unsigned char>(place),
                                       static_cast<unsigned char>(set * 5)};
      bytes.insert(bytes.end(), words, words + std::strlen(words));
      put(effects_dir, std::string(effects[place]->name) + "-" + std::to_string(set++), bytes);
    }
  }
  std::printf("%zu seeds\n", count);
  return 0;
}
