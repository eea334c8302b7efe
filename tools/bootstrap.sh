#!/usr/bin/env bash
# Installs everything the build and the tests need on a Debian 12 machine.
# Idempotent: when all is present it only checks and returns.
set -euo pipefail

DEPS_DIR=${ORVA_DEPS_DIR:-/opt/orvaclientcom-deps}
TINYXML_DIR="$DEPS_DIR/tinyxml"
BENCHMARK_DIR="$DEPS_DIR/benchmark"

PACKAGES=(
  cmake make ccache
  g++-mingw-w64-i686-posix mingw-w64-tools
  wine wine32:i386 libwine-dev
  libboost-dev libspdlog-dev libfmt-dev
  googletest dpkg-dev unicode-data
  clang-format
)

SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $SUDO dpkg --add-architecture i386
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Debian's source packages come through a private sources list made from the
# machine's own, in a scratch folder; the machine's apt state stays untouched.
work=
aptopts=()
prepare_source_fetch() {
  [ -z "$work" ] || return 0
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  mkdir -p "$work/apt/lists/partial"
  src_list=/etc/apt/sources.list.d/debian.sources
  if [ -f "$src_list" ]; then
    sed 's/^Types: deb$/Types: deb-src/' "$src_list" > "$work/apt/debian-src.sources"
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$work/apt/debian-src.list"
  fi
  aptopts=(-o APT::Sandbox::User=root -o Dir::Etc::SourceParts="$work/apt" -o Dir::Etc::SourceList=/dev/null
           -o Dir::State::Lists="$work/apt/lists")
  apt-get "${aptopts[@]}" update -qq
}

# TinyXML 1 from Debian's source package: Debian's security and entity fixes
# applied, but not the patch that forces TIXML_USE_STL on.
if [ ! -f "$TINYXML_DIR/.complete" ]; then
  echo "bootstrap: fetching the TinyXML source package"
  prepare_source_fetch
  (cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq tinyxml >/dev/null)
  (cd "$work" && dpkg-source --no-check --skip-patches -x tinyxml_*.dsc src >/dev/null)
  patches="$work/src/debian/patches"
  while read -r patch; do
    case "$patch" in ''|'#'*|*enforce-use-stl*) continue ;; esac
    patch -d "$work/src" -p1 -s < "$patches/$patch"
  done < "$patches/series"
  if grep -q '^#define TIXML_USE_STL' "$work/src/tinyxml.h"; then
    echo "bootstrap: TinyXML still forces TIXML_USE_STL" >&2; exit 1
  fi
  $SUDO mkdir -p "$DEPS_DIR"
  $SUDO rm -rf "$TINYXML_DIR"
  $SUDO mkdir -p "$TINYXML_DIR"
  for f in tinyxml.h tinystr.h tinyxml.cpp tinystr.cpp tinyxmlerror.cpp tinyxmlparser.cpp; do
    $SUDO cp "$work/src/$f" "$TINYXML_DIR/"
  done
  $SUDO touch "$TINYXML_DIR/.complete"
fi

# Google Benchmark from Debian's source package with Debian's patches, for the
# benchmarks (cmake/benchmark.cmake cross-builds it).
if [ ! -f "$BENCHMARK_DIR/.complete" ]; then
  echo "bootstrap: fetching the Google Benchmark source package"
  prepare_source_fetch
  (cd "$work" && apt-get "${aptopts[@]}" source --download-only -qq benchmark >/dev/null)
  (cd "$work" && dpkg-source --no-check -x benchmark_*.dsc benchmark-src >/dev/null)
  $SUDO mkdir -p "$DEPS_DIR"
  $SUDO rm -rf "$BENCHMARK_DIR"
  $SUDO mkdir -p "$BENCHMARK_DIR"
  for f in CMakeLists.txt LICENSE cmake include src; do
    $SUDO cp -a "$work/benchmark-src/$f" "$BENCHMARK_DIR/"
  done
  $SUDO touch "$BENCHMARK_DIR/.complete"
fi
