#!/usr/bin/env bash
# Builds the sources archive that goes beside the Windows ZIP: the Debian source packages the
# Windows libraries were built from (each .dsc with the archives it names), the mends applied
# to them (scripts/windows-prefix/) and the script with their configure lines
# (scripts/build-windows-prefix.sh), so that whoever has the program has Qt's source as well.
#
#   scripts/windows-sources.sh OUT.zip       (Vantrel-AI-<version>-win64-sources.zip)
#
# The list of packages is read from scripts/build-windows-prefix.sh, which stays as it is (its
# hash is the key of the built libraries). The packages come the same way as there: apt-get
# source through a private apt configuration under the cache folder, which checks every file
# against the archive's signed index; files that a build of the libraries fetched already are
# taken from there.
set -euo pipefail
cd "$(dirname "$0")/.."
(($# == 1)) || { echo "usage: $0 OUT.zip" >&2; exit 2; }
out=$(realpath -m "$1")

log() { echo "windows-sources: $*" >&2; }

recipe=scripts/build-windows-prefix.sh
mapfile -t sources < <(sed -n '/^sources=(/,/^)/p' "$recipe" | sed -nE 's/^ +([a-z0-9.+-]+=[^ ]+)$/\1/p')
((${#sources[@]})) || { log "no sources listed in $recipe"; exit 1; }
key=$(cat "$recipe" scripts/windows-prefix/* | sha256sum | cut -c1-16)

cache=${XDG_CACHE_HOME:-$HOME/.cache}/vantrel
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

dsc_of() {  # name=[epoch:]version -> the .dsc's file name
  local name=${1%%=*} version=${1#*=}
  echo "${name}_${version#*:}.dsc"
}

missing=()
for s in "${sources[@]}"; do
  [[ -f $srcdir/dl/$(dsc_of "$s") ]] || missing+=("$s")
done
if ((${#missing[@]})); then
  log "apt-get update (private lists in $apt_dir)"
  apt-get "${apt_options[@]}" update >&2
  log "apt-get source ${missing[*]}"
  (cd "$srcdir/dl" && apt-get "${apt_options[@]}" source --download-only "${missing[@]}" >&2)
fi

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
top=$stage/$(basename "$out" .zip)
mkdir -p "$top/debian-sources" "$top/mends"
for s in "${sources[@]}"; do
  dsc=$srcdir/dl/$(dsc_of "$s")
  cp "$dsc" "$top/debian-sources/"
  # Every file the .dsc names (its Files section: md5, size, name).
  sed -n '/^Files:/,/^[^ ]/p' "$dsc" | awk '/^ / && NF == 3 {print $3}' | while read -r file; do
    cp "$srcdir/dl/$file" "$top/debian-sources/"
  done
done
cp scripts/windows-prefix/* "$top/mends/"
cp "$recipe" "$top/"
{
  echo "Vantrel AI: Windows 라이브러리의 소스 / Sources of the Windows libraries"
  echo
  echo "debian-sources/  Debian 소스 패키지 (.dsc와 그 파일들; dpkg-source -x 로 풉니다)"
  echo "                 Debian source packages (each .dsc with its files; unpack with dpkg-source -x)"
  echo "mends/           Windows를 위해 고친 부분 / the mends applied for Windows"
  echo "build-windows-prefix.sh"
  echo "                 빌드 방법과 configure 설정 / how they were built, with the configure lines"
  echo
  echo "Recipe key $key; packages:"
  printf '  %s\n' "${sources[@]}"
} >"$top/README.txt"

rm -f "$out"
mkdir -p "$(dirname "$out")"
(cd "$stage" && zip -qr -0 "$out" "$(basename "$top")")  # the archives are compressed already
log "$(basename "$out"): $(du -k "$out" | cut -f1) KiB"
