#!/bin/sh
# Installs the Debian packages that the build, the tests and the demo need,
# when any is missing. Needs root (apt-get) only when something is missing.
set -eu

HOST_PKGS="cmake ninja-build g++ g++-multilib pkg-config python3 googletest
  libflac-dev libogg-dev libvorbis-dev libwavpack-dev libspeexdsp-dev libgsm1-dev
  libid3tag0-dev libpng-dev zlib1g-dev libasound2-dev"
I386_PKGS="libflac-dev:i386 libogg-dev:i386 libvorbis-dev:i386 libwavpack-dev:i386
  libspeexdsp-dev:i386 libgsm1-dev:i386 libid3tag0:i386 libpng-dev:i386 zlib1g-dev:i386
  libasound2-dev:i386"
PEER_PKGS="python3-numpy python3-scipy sndfile-programs flac vorbis-tools wavpack gnuplot-nox
  clang libclang-rt-14-dev libsndfile1-dev libsamplerate0-dev libfftw3-dev"

missing() {
  for p in "$@"; do
    st=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    case "$st" in *"install ok installed"*) ;; *) echo "$p" ;; esac
  done
}

need=$(missing $HOST_PKGS $I386_PKGS $PEER_PKGS)
[ -z "$need" ] && exit 0

if [ "$(id -u)" != 0 ]; then
  echo "missing packages (install them as root): $need" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
case " $(dpkg --print-foreign-architectures | tr '\n' ' ') " in
  *" i386 "*) ;;
  *) dpkg --add-architecture i386 ;;
esac
apt-get update -qq
# In groups: the i386 development packages resolve best once the host's are in.
for group in "$HOST_PKGS" "$I386_PKGS" "$PEER_PKGS"; do
  todo=$(missing $group)
  [ -n "$todo" ] && apt-get install -y -qq --no-install-recommends $todo
done
exit 0
