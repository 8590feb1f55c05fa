# The libraries the library links, found the same way by every build tree.
find_package(PkgConfig REQUIRED)

# Codec libraries and the sound system linked into the library (shared objects from the
# distribution).
pkg_check_modules(WYN_DEPS REQUIRED IMPORTED_TARGET
  zlib libpng flac ogg vorbis vorbisenc vorbisfile wavpack speexdsp alsa)
find_path(GSM_INCLUDE_DIR NAMES gsm.h PATH_SUFFIXES gsm REQUIRED)
find_library(GSM_LIBRARY NAMES gsm REQUIRED)
find_path(ID3TAG_INCLUDE_DIR NAMES id3tag.h REQUIRED)
# The distribution's id3tag development package is not multiarch: the i386
# build links the run-time library by its file name and shares the header.
find_library(ID3TAG_LIBRARY NAMES id3tag libid3tag.so.0 REQUIRED)
