#!/usr/bin/env bash
# Builds the libraries the Windows program needs (zlib, libpng, libjpeg-turbo, pugixml,
# nlohmann-json, GoogleTest, libzip, libxlsxwriter, cpp-httplib, OpenCV, Qt qtbase) as 64-bit
# Windows DLLs with mingw-w64 (posix threads), from the same Debian source packages that
# Debian builds for Linux, and prints the folder they are installed into.
#
#   scripts/build-windows-prefix.sh [--fetch-only] [--archive FILE.tar.xz]
#
# The prefix lands in ${XDG_CACHE_HOME:-~/.cache}/vantrel/windows-prefix-<key>, where <key> is a
# hash of this script and of scripts/windows-prefix/, so a clean clone reuses a prefix built
# before by the same recipe. A prefix built elsewhere may be given instead: VANTREL_WINDOWS_PREFIX
# (a folder or a .tar.xz made with --archive), or a windows-prefix-<key>.tar.xz in ../shared/windows/.
#
# The sources come through a private apt configuration (its own lists and cache under the
# cache folder) with a deb-src entry for the archive the machine's own list names; apt checks
# the .dsc and every file it names against the checksums of the archive's signed index. The
# machine's apt configuration is left as it is.
# Progress goes to stderr; stdout carries only the prefix folder.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD

fetch_only=0
archive=
while (($#)); do
  case $1 in
    --fetch-only) fetch_only=1 ;;
    --archive) archive=$2; shift ;;
    *) echo "usage: $0 [--fetch-only] [--archive FILE.tar.xz]" >&2; exit 2 ;;
  esac
  shift
done

log() { echo "windows-prefix: $*" >&2; }

# The versions Debian bookworm builds for Linux: those of the machine's -dev packages, and for
# libpng the archive's current update (the archive keeps only the latest of a stable update).
sources=(
  zlib=1:1.2.13.dfsg-1
  libpng1.6=1.6.39-2+deb12u5
  libjpeg-turbo=1:2.1.5-2
  pugixml=1.13-0.2
  nlohmann-json3=3.11.2-2
  libzip=1.7.3-1
  libxlsxwriter=1.1.4-2
  cpp-httplib=0.11.4+ds-1+deb12u1
  opencv=4.6.0+dfsg-12
  qt6-base=6.4.2+dfsg-10
)
# GoogleTest is built from the source Debian installs (package googletest).
googletest_version=1.12.1-0.2

key=$(cat "$0" scripts/windows-prefix/* | sha256sum | cut -c1-16)
cache=${XDG_CACHE_HOME:-$HOME/.cache}/vantrel
prefix=$cache/windows-prefix-$key

make_archive() {
  log "archive $1"
  tar -C "$(dirname "$prefix")" -cJf "$1" "$(basename "$prefix")"
}

unpack_into_cache() {  # a .tar.xz holding one top folder
  local tmp=$cache/unpack-$key.$$
  rm -rf "$tmp"
  mkdir -p "$tmp"
  tar -C "$tmp" -xJf "$1"
  local top=("$tmp"/*)
  rm -rf "$prefix"
  mv "${top[0]}" "$prefix"
  rm -rf "$tmp"
}

# A prefix given from outside wins over the cache.
if [[ -n ${VANTREL_WINDOWS_PREFIX:-} ]]; then
  if [[ -d $VANTREL_WINDOWS_PREFIX ]]; then
    echo "$(cd "$VANTREL_WINDOWS_PREFIX" && pwd)"
    exit 0
  fi
  log "unpacking $VANTREL_WINDOWS_PREFIX"
  prefix=$cache/windows-prefix-given-$(sha256sum <"$VANTREL_WINDOWS_PREFIX" | cut -c1-16)
  if [[ ! -f $prefix/.complete ]]; then
    mkdir -p "$cache"
    unpack_into_cache "$VANTREL_WINDOWS_PREFIX"
  fi
  echo "$prefix"
  exit 0
fi

if [[ ! -f $prefix/.complete && -f $repo/../shared/windows/windows-prefix-$key.tar.xz ]]; then
  log "unpacking ../shared/windows/windows-prefix-$key.tar.xz"
  mkdir -p "$cache"
  unpack_into_cache "$repo/../shared/windows/windows-prefix-$key.tar.xz"
fi

if [[ -f $prefix/.complete ]]; then
  [[ -z $archive ]] || make_archive "$archive"
  echo "$prefix"
  exit 0
fi

# ---------------------------------------------------------------------------------------------
# Sources

srcdir=$cache/windows-sources
apt_dir=$srcdir/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d} "$srcdir/dl"
machine_sources=/etc/apt/sources.list.d/debian.sources
if [[ -f $machine_sources ]]; then
  sed -E 's/^Types:.*/Types: deb-src/' "$machine_sources" >"$apt_dir/sources.list.d/debian.sources"
else
  cat >"$apt_dir/sources.list.d/debian.sources" <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
fi
apt_options=(
  -o "Dir::Etc::SourceList=/dev/null" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::Cache::archives=$apt_dir/cache/archives" -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1" -q
)

fetch() {
  local missing=()
  for s in "${sources[@]}"; do
    local name=${s%%=*} version=${s#*=}
    version=${version#*:}
    [[ -f $srcdir/dl/${name}_${version}.dsc ]] || missing+=("$s")
  done
  ((${#missing[@]})) || return 0
  log "apt-get update (private lists in $apt_dir)"
  apt-get "${apt_options[@]}" update >&2
  log "apt-get source ${missing[*]}"
  (cd "$srcdir/dl" && apt-get "${apt_options[@]}" source --download-only "${missing[@]}" >&2)
}
fetch
((fetch_only == 0)) || { echo "$srcdir/dl"; exit 0; }
installed=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null || true)
if [[ $installed != "$googletest_version" ]]; then
  log "needs Debian's googletest $googletest_version in /usr/src/googletest (found: ${installed:-none})"
  exit 1
fi

# ---------------------------------------------------------------------------------------------
# Build. Each library is unpacked (Debian's own patches applied), mended where Windows needs
# it, built and installed into a staging prefix; a stamp per library, holding a hash of the
# function that builds it, lets a broken build resume where it stopped. The finished staging
# prefix is then copied to the cache folder with its absolute paths made relative.

jobs=${VANTREL_JOBS:-2}
work=$cache/windows-build
stage=$work/stage
mkdir -p "$work/src" "$work/build" "$stage"
toolchain=$work/toolchain.cmake
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cat >"$toolchain" <<TC
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH "$stage")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# No build folder in the DLLs (assertion texts carry __FILE__). GCC keeps the stack of 64-bit
# Windows code aligned to 16 bytes only, so an AVX value spilled there may sit unaligned: the
# assembler writes every aligned vector move as an unaligned one (OpenCV's and Qt's AVX2 code).
set(CMAKE_C_FLAGS_INIT "-ffile-prefix-map=$work/= -Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-ffile-prefix-map=$work/= -Wa,-muse-unaligned-vector-move")
TC

unpack() {  # unpack <source-package> <version> -> sets $src (kept when already unpacked)
  local name=$1 version=${2#*:}
  src=$work/src/$name
  [[ $(cat "$src.unpacked" 2>/dev/null) != "$version" ]] || return 0
  rm -rf "$src" "$src.unpacked"
  dpkg-source --no-check -x "$srcdir/dl/${name}_${version}.dsc" "$src" >/dev/null
  echo "$version" >"$src.unpacked"
}

mend() {  # mend <patch> in $src, once
  local file=$repo/scripts/windows-prefix/$1
  patch -d "$src" -p1 -R --dry-run -s -f <"$file" >/dev/null 2>&1 && return 0
  patch -d "$src" -p1 --no-backup-if-mismatch -s <"$file"
}

licenses() {  # licenses <name> <files...> (relative to $src), plus Debian's copyright file
  local name=$1; shift
  mkdir -p "$stage/licenses/$name"
  cp "$src/debian/copyright" "$stage/licenses/$name/debian-copyright"
  local f
  for f in "$@"; do cp -r "$src/$f" "$stage/licenses/$name/"; done
}

cmake_build() {  # cmake_build <name> <cmake options...>, source in $src
  local name=$1; shift
  local b=$work/build/$name
  local args
  args=$(printf '%s\n' "$@" | cat - "$toolchain" | sha256sum)
  # A build stopped half-way with the same options goes on where it stopped.
  if [[ ! -f $b/build.ninja || $(cat "$b.args" 2>/dev/null) != "$args" ]]; then
    rm -rf "$b"
  fi
  cmake -S "$src" -B "$b" -G Ninja --toolchain "$toolchain" "${launcher[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$stage" -DBUILD_SHARED_LIBS=ON "$@" >"$b.log" 2>&1 \
    || { tail -40 "$b.log" >&2; return 1; }
  echo "$args" >"$b.args"
  cmake --build "$b" -j "$jobs" >>"$b.log" 2>&1 || { grep -B2 -A20 -m3 'error\|FAILED' "$b.log" >&2; return 1; }
  cmake --install "$b" >>"$b.log" 2>&1 || { tail -40 "$b.log" >&2; return 1; }
}

version_of() {  # the pinned version of a source package
  local s
  for s in "${sources[@]}"; do [[ ${s%%=*} != "$1" ]] || { echo "${s#*=}"; return; }; done
  return 1
}

build_zlib() {
  unpack zlib "$(version_of zlib)"
  # Debian drops win32/ from the source; a resource file with the version alone stands in.
  mkdir -p "$src/win32"
  cat >"$src/win32/zlib1.rc" <<'RC'
#include <winver.h>
#include "../zlib.h"
VS_VERSION_INFO VERSIONINFO
FILEVERSION ZLIB_VER_MAJOR,ZLIB_VER_MINOR,ZLIB_VER_REVISION,0
PRODUCTVERSION ZLIB_VER_MAJOR,ZLIB_VER_MINOR,ZLIB_VER_REVISION,0
BEGIN
  BLOCK "StringFileInfo"
  BEGIN
    BLOCK "040904E4"
    BEGIN
      VALUE "FileDescription", "zlib data compression library\0"
      VALUE "FileVersion", ZLIB_VERSION "\0"
      VALUE "OriginalFilename", "zlib1.dll\0"
    END
  END
  BLOCK "VarFileInfo"
  BEGIN
    VALUE "Translation", 0x0409, 1252
  END
END
RC
  cmake_build zlib
  rm -f "$stage/lib/libzlibstatic.a"
  licenses zlib README
}

build_libpng() {
  unpack libpng1.6 "$(version_of libpng1.6)"
  cmake_build libpng -DPNG_STATIC=OFF -DPNG_TESTS=OFF -DZLIB_ROOT="$stage"
  licenses libpng LICENSE
}

build_libjpeg() {
  unpack libjpeg-turbo "$(version_of libjpeg-turbo)"
  cmake_build libjpeg-turbo -DENABLE_STATIC=OFF -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON \
    -DCMAKE_ASM_NASM_COMPILER=nasm
  licenses libjpeg-turbo LICENSE.md README.ijg
}

build_pugixml() {
  unpack pugixml "$(version_of pugixml)"
  cmake_build pugixml -DPUGIXML_BUILD_TESTS=OFF
  licenses pugixml LICENSE.md
}

build_json() {
  unpack nlohmann-json3 "$(version_of nlohmann-json3)"
  cmake_build nlohmann-json -DJSON_BuildTests=OFF -DJSON_Install=ON
  licenses nlohmann-json LICENSE.MIT
}

build_googletest() {
  # Debian's source as the googletest package installs it; the library is static, only the
  # tests link it.
  src=$work/src/googletest
  rm -rf "$src"
  cp -r /usr/src/googletest "$src"
  cmake_build googletest -DBUILD_SHARED_LIBS=OFF -DINSTALL_GTEST=ON -DBUILD_GMOCK=ON
  mkdir -p "$stage/licenses/googletest"
  cp "$src/LICENSE" "$stage/licenses/googletest/" 2>/dev/null || cp /usr/share/doc/googletest/copyright "$stage/licenses/googletest/"
}

build_libzip() {
  unpack libzip "$(version_of libzip)"
  cmake_build libzip -DZLIB_ROOT="$stage" -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_ZSTD=OFF \
    -DENABLE_GNUTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_MBEDTLS=OFF -DENABLE_COMMONCRYPTO=OFF \
    -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF \
    -DBUILD_DOC=OFF
  licenses libzip LICENSE
}

build_libxlsxwriter() {
  unpack libxlsxwriter "$(version_of libxlsxwriter)"
  # Under MinGW the library opened its files through the ANSI code page, so a workbook in a
  # folder whose name the code page cannot spell (Korean on a Western Windows, or any name
  # under Wine's default) could not be written: open through the wide calls, as with MSVC.
  mend libxlsxwriter-wide-open.patch
  cmake_build libxlsxwriter -DZLIB_ROOT="$stage" -DUSE_SYSTEM_MINIZIP=OFF -DBUILD_TESTS=OFF \
    -DBUILD_EXAMPLES=OFF
  licenses libxlsxwriter License.txt
}

build_httplib() {
  unpack cpp-httplib "$(version_of cpp-httplib)"
  install -D -m 644 "$src/httplib.h" "$stage/include/httplib.h"
  licenses cpp-httplib LICENSE
}

build_opencv() {
  unpack opencv "$(version_of opencv)"
  # Debian's source has no 3rdparty/ (OpenCL, ITT, IPP stay off); the thread pool on MinGW is
  # OpenMP's. Code for newer processors in one variant, AVX2, beside the SSE3 baseline, and
  # -O2 as for the rest, to build in less time than with the defaults (up to AVX-512, -O3).
  cmake_build opencv -DCPU_DISPATCH=AVX2 -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG" \
    -DBUILD_LIST=core,imgproc,imgcodecs -DBUILD_TESTS=OFF -DBUILD_PERF_TESTS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOCS=OFF -DBUILD_opencv_apps=OFF -DBUILD_JAVA=OFF \
    -DBUILD_opencv_python2=OFF -DBUILD_opencv_python3=OFF -DBUILD_ZLIB=OFF -DBUILD_PNG=OFF \
    -DBUILD_JPEG=OFF -DZLIB_ROOT="$stage" -DWITH_PNG=ON -DWITH_JPEG=ON -DWITH_OPENMP=ON \
    -DWITH_OPENCL=OFF -DWITH_ITT=OFF -DWITH_IPP=OFF -DWITH_TIFF=OFF -DWITH_WEBP=OFF \
    -DWITH_OPENJPEG=OFF -DWITH_JASPER=OFF -DWITH_OPENEXR=OFF -DWITH_PROTOBUF=OFF -DWITH_QUIRC=OFF \
    -DWITH_ADE=OFF -DWITH_EIGEN=OFF -DWITH_LAPACK=OFF -DWITH_FFMPEG=OFF -DWITH_GSTREAMER=OFF \
    -DWITH_DSHOW=OFF -DWITH_MSMF=OFF -DWITH_WIN32UI=OFF -DWITH_VTK=OFF -DWITH_GTK=OFF -DWITH_QT=OFF \
    -DWITH_1394=OFF -DWITH_DIRECTX=OFF -DWITH_OPENCL_D3D11_NV=OFF -DWITH_CUDA=OFF -DWITH_VA=OFF \
    -DWITH_IMGCODEC_HDR=OFF -DWITH_IMGCODEC_SUNRASTER=OFF -DWITH_IMGCODEC_PXM=OFF \
    -DWITH_IMGCODEC_PFM=OFF -DWITH_FLATBUFFERS=OFF -DOPENCV_GENERATE_PKGCONFIG=OFF \
    -DENABLE_PRECOMPILED_HEADERS=OFF -DINSTALL_CREATE_DISTRIB=OFF -DOPENCV_BIN_INSTALL_PATH=bin \
    -DOPENCV_LIB_INSTALL_PATH=lib -DOPENCV_LIB_ARCHIVE_INSTALL_PATH=lib \
    -DOPENCV_3P_LIB_INSTALL_PATH=lib -DOPENCV_CONFIG_INSTALL_PATH=lib/cmake/opencv4 \
    -DOPENCV_INCLUDE_INSTALL_PATH=include/opencv4 -DOPENCV_OTHER_INSTALL_PATH=share/opencv4 \
    -DOPENCV_LICENSES_INSTALL_PATH=share/licenses/opencv4
  licenses opencv LICENSE COPYRIGHT
}

build_qt() {
  unpack qt6-base "$(version_of qt6-base)"
  # Host tools (moc, rcc, uic) come from Debian's Qt of the same version. Debian drops
  # src/3rdparty/wintab, so tablet events stay off. Direct2D 1.1 off: no second platform plugin
  # (qdirect2d) that builds all of qwindows again. No OpenGL, network, SQL, D-Bus or testlib.
  cmake_build qtbase -DQT_HOST_PATH=/usr -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF -DINPUT_opengl=no \
    -DFEATURE_opengl=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF -DFEATURE_dbus=OFF \
    -DFEATURE_testlib=OFF -DFEATURE_printsupport=OFF -DFEATURE_concurrent=OFF -DFEATURE_xml=OFF \
    -DFEATURE_tabletevent=OFF -DFEATURE_direct2d1_1=OFF -DFEATURE_vulkan=OFF -DFEATURE_icu=OFF \
    -DFEATURE_freetype=OFF \
    -DFEATURE_system_zlib=ON -DFEATURE_png=ON -DFEATURE_system_png=ON -DFEATURE_jpeg=OFF \
    -DFEATURE_gif=OFF -DFEATURE_sql_sqlite=OFF -DFEATURE_zstd=OFF \
    -DZLIB_ROOT="$stage"
  licenses qt LICENSES
}

steps=(zlib libpng libjpeg pugixml json googletest libzip libxlsxwriter httplib opencv qt)
total_started=$SECONDS
for step in "${steps[@]}"; do
  stamp=$work/$step.stamp
  want=$( (declare -f "build_$step"; echo "${sources[*]} $googletest_version"
    cat "$repo"/scripts/windows-prefix/* "$toolchain") | sha256sum | cut -c1-16)
  if [[ -f $stamp && $(cat "$stamp") == "$want" ]]; then continue; fi
  log "building $step"
  started=$SECONDS
  "build_$step"
  echo "$want" >"$stamp"
  log "$step built in $((SECONDS - started)) s"
done
log "all built in $((SECONDS - total_started)) s"

# ---------------------------------------------------------------------------------------------
# The finished prefix: a copy of the staging prefix with no absolute path of this machine in
# it, so that it can be moved, archived and unpacked anywhere.

partial=$prefix.partial
rm -rf "$partial"
cp -a "$stage" "$partial"
# Command-line tools of the libraries, and the files for building on top of Qt from this
# machine only.
rm -rf "$partial"/bin/*-config "$partial"/bin/qmake* "$partial"/bin/qtpaths* "$partial"/bin/qt-* \
  "$partial"/bin/target_qt.conf "$partial"/libexec/qt-* "$partial"/lib/cmake/Qt6/qt.toolchain.cmake \
  "$partial"/share/doc "$partial"/share/man "$partial"/bin/*.exe
# pkg-config files name their folder relative to themselves; CMake files relative to theirs.
grep -rlIZ --include='*.pc' -F "$stage" "$partial" | xargs -0r sed -i "s|$stage|\${pcfiledir}/../..|g"
while IFS= read -r -d '' f; do
  rel=$(realpath --relative-to="$(dirname "$f")" "$partial")
  sed -i "s|$stage|\${CMAKE_CURRENT_LIST_DIR}/$rel|g" "$f"
done < <(grep -rlIZ --include='*.cmake' -F "$stage" "$partial")
# qmake's files (kept: Qt's CMake files take the platform's headers from mkspecs/) name the
# prefix by qmake's own property; the build folder a .prl file records is of no use elsewhere.
grep -rlIZ --include='*.pri' --include='*.prl' -F "$stage" "$partial" |
  xargs -0r sed -i "s|$stage|\$\$[QT_INSTALL_PREFIX]|g"
find "$partial" -name '*.prl' -exec sed -i '/^QMAKE_PRL_BUILD_DIR/d' {} +
# Binaries only quote the paths in texts (OpenCV's build report), so text files are checked.
left=$(grep -rlIF -e "$work" -e "$stage" "$partial" || true)
if [[ -n $left ]]; then
  log "absolute build paths left in the prefix:"
  echo "$left" >&2
  exit 1
fi
{
  echo "Built by scripts/build-windows-prefix.sh (key $key) from Debian's source packages:"
  printf '  %s\n' "${sources[@]}" "googletest=$googletest_version (/usr/src/googletest)"
  echo "with $(x86_64-w64-mingw32-g++-posix --version | head -1)"
} >"$partial/SOURCES.txt"
touch "$partial/.complete"
rm -rf "$prefix"
mv "$partial" "$prefix"
log "prefix $prefix ($(du -sh "$prefix" | cut -f1))"
[[ -z $archive ]] || make_archive "$archive"
echo "$prefix"
