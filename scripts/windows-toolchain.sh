#!/usr/bin/env bash
# Prepares the 64-bit Windows libraries Kelvane links against, cross-built
# with MinGW-w64 (posix threads) from Debian's own source packages:
#   qt      Qt 5.15 qtbase: Core, Gui, Widgets, the windows platform plugin,
#           the ico image format and the Windows styles;
#   curl    libcurl, HTTP(S) only, with Windows' own TLS (Schannel);
#   jpeg    libjpeg-turbo's TurboJPEG API;
#   ffmpeg  FFmpeg's libswscale and libavutil, as DLLs (LGPL 2.1 or later);
#   json    nlohmann-json, header-only, from Debian's package as it is.
#
# Each library is cached on its own in a folder outside the clone, named
# after a hash of its recipe, so a change to one rebuilds only that one. Each
# is built under a temporary name and renamed only when complete: a killed
# build is never taken for a finished one. The last line of output is a
# folder holding one link per library (json, jpeg, ffmpeg, curl, qt).
#   windows-toolchain.sh [library...]   (default: all five)
# Cache folder: the one scripts/cache-dir.sh names ($KELVANE_CACHE_DIR, else
# /var/cache/kelvane for root and ~/.cache/kelvane for anyone else).
set -euo pipefail
shopt -s inherit_errexit

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"
cache="$("$here/cache-dir.sh")"
triplet=x86_64-w64-mingw32
jobs="$(nproc)"
say() { echo "windows-toolchain: $*" >&2; }

for tool in "$triplet-g++-posix" "$triplet-gcc-posix" nasm cmake ninja make dpkg-source; do
  command -v "$tool" >/dev/null || { say "missing $tool (scripts/install-deps.sh installs it)"; exit 1; }
done
mkdir -p "$cache/win64"
compiler="$("$triplet-g++-posix" --version | head -n 1)"
toolchain_file="$root/cmake/mingw-w64.cmake"

# Qt's win32-g++ mkspec and FFmpeg call "${CROSS_COMPILE}gcc" and "g++";
# Debian's plain names use the win32 thread model, which has no std::mutex.
# Plain names that lead to the posix compilers come first on PATH, for
# these builds only; they add the path map of the library being built
# (see reproducible_build).
compiler_wrapper() {  # compiler_wrapper COMPILER: the text of a plain name's script
  printf '#!/bin/sh\nexec %s ${KELVANE_PREFIX_MAP:+"$KELVANE_PREFIX_MAP"} "$@"\n' "$1"
}
tools="$cache/win64/compilers"
mkdir -p "$tools"
for t in gcc g++; do
  # Written whole, then renamed: another run may be compiling with it.
  wrapper="$(mktemp "$tools/.$t-XXXXXX")"
  compiler_wrapper "$(command -v "$triplet-$t-posix")" >"$wrapper"
  chmod 755 "$wrapper"
  mv -f "$wrapper" "$tools/$triplet-$t"
done
export PATH="$tools:$PATH"

# ---- Debian's sources ---------------------------------------------------
# A private apt state whose source entries are the machine's own binary
# entries turned into deb-src ones; the system's apt setup is left alone.
apt_dir="$cache/apt"
apt_opts=(
  -o Dir::Etc::SourceList="$apt_dir/empty.list"
  -o Dir::Etc::SourceParts="$apt_dir/sources.list.d"
  -o Dir::State::Lists="$apt_dir/lists"
  -o Dir::Cache="$apt_dir/cache"
  -o APT::Sandbox::User=root
  -q
)
apt_ready=""
prepare_apt() {
  [ -z "$apt_ready" ] || return 0
  # Read once per run: a mark newer than this run's start says it is done.
  [ "$apt_dir/ready" -nt "$run_mark" ] && { apt_ready=1; return 0; }
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  rm -f "$apt_dir/sources.list.d/"*
  : >"$apt_dir/empty.list"
  local f
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^deb[[:space:]](.*)/deb-src \1/p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  shopt -u nullglob
  say "reading Debian's source lists"
  # An entry without sources may fail here; the fetch below tells.
  apt-get "${apt_opts[@]}" update >/dev/null 2>&1 || true
  touch "$apt_dir/ready"
  apt_ready=1
}

# Debian's source package behind each library built from source.
declare -A source_package=([qt]=qtbase-opensource-src [curl]=curl [jpeg]=libjpeg-turbo [ffmpeg]=ffmpeg)

# source_release PACKAGE: the .dsc that "apt-get source" would fetch now,
# such as curl_7.88.1-10+deb12u8.dsc. It is part of a library's cache key,
# so a new Debian release (a security fix) rebuilds that library. Without
# a network the lists of the last successful update still answer.
source_release() {
  local dsc
  dsc="$(
    exec 8>"$cache/win64/apt.lock"
    flock 8
    prepare_apt
    apt-get "${apt_opts[@]}" --print-uris source --only-source "$1" 2>/dev/null |
      sed -nE "s/^'[^']*' ([^ ]+\.dsc) .*/\1/p" | head -n 1
  )"
  [ -n "$dsc" ] || { say "no source release of $1 in Debian's lists"; return 1; }
  echo "$dsc"
}

# fetch_source PACKAGE DIR: unpacks Debian's source of PACKAGE, with
# Debian's patches applied, into DIR; prints the source tree's path. The
# release must be the one the cache key was made with.
# Libraries build side by side: one fetch at a time.
fetch_source() {
  mkdir -p "$2"
  (
    flock 8
    prepare_apt
    cd "$2" && apt-get "${apt_opts[@]}" source --only-source "$1" >"$2/apt-source.log" 2>&1
  ) 8>"$cache/win64/apt.lock" ||
    { say "apt-get source $1 failed:"; tail -n 5 "$2/apt-source.log" >&2; return 1; }
  [ -f "$2/$release" ] || { say "$1: fetched $(cd "$2" && ls ./*.dsc), expected $release"; return 1; }
  find "$2" -mindepth 1 -maxdepth 1 -type d | head -n 1
}

# licenses_from SOURCE PREFIX NAME: the licence texts of a source tree and
# Debian's copyright file, with where the source came from, for the zip.
licenses_from() {
  local dest="$2/share/licenses/$3" f
  mkdir -p "$dest"
  for f in "$1"/LICENSE* "$1"/COPYING* "$1"/README.ijg; do
    [ -f "$f" ] && cp "$f" "$dest/"
  done
  cp "$1/debian/copyright" "$dest/debian-copyright"
  printf 'Built from Debian source package %s (%s), with Debian'"'"'s patches applied.\n' \
    "${release%%_*}" "$release" >"$dest/SOURCE"
}

# reproducible_build WORK SOURCE: the same bytes from the same source on
# any machine. Paths below the work folder are written relative to it
# (src/..., build/...), so no cache folder (a user's home) gets into the
# libraries; every time stamp is that of the source's Debian release.
reproducible_build() {
  export KELVANE_PREFIX_MAP="-ffile-prefix-map=$1/="
  SOURCE_DATE_EPOCH="$(dpkg-parsechangelog -l "$2/debian/changelog" -STimestamp)"
  export SOURCE_DATE_EPOCH
}

run_logged() {  # run_logged LOG COMMAND...: quiet unless it fails
  "${@:2}" >>"$1" 2>&1 || { say "failed: ${*:2}"; tail -n 60 "$1" >&2; return 1; }
}

cmake_cross() {  # cmake_cross SOURCE BUILD PREFIX LOG [options]
  run_logged "$4" cmake -S "$1" -B "$2" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain_file" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$3" -DBUILD_SHARED_LIBS=OFF \
    -DCMAKE_C_FLAGS="$KELVANE_PREFIX_MAP" -DCMAKE_CXX_FLAGS="$KELVANE_PREFIX_MAP" "${@:5}"
}

# ---- the recipes: build_NAME WORK PREFIX --------------------------------
# Each configures for its final PREFIX and installs under WORK/root, so the
# finished files move into place in one rename with no path to rewrite.
build_jpeg() {
  local src; src="$(fetch_source libjpeg-turbo "$1/src")"
  reproducible_build "$1" "$src"
  cmake_cross "$src" "$1/build" "$2" "$1/log" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=ON -DWITH_JAVA=OFF -DCMAKE_ASM_NASM_COMPILER=nasm
  run_logged "$1/log" cmake --build "$1/build" -j"$jobs"
  DESTDIR="$1/root" run_logged "$1/log" cmake --install "$1/build"
  licenses_from "$src" "$1/root$2" libjpeg-turbo
}

build_ffmpeg() {
  local src; src="$(fetch_source ffmpeg "$1/src")"
  reproducible_build "$1" "$src"
  mkdir -p "$1/build"
  # DLLs (swscale-N.dll, avutil-N.dll beside kelvane.exe), so that a user can
  # swap in a rebuilt FFmpeg, as the LGPL lets them. The LGPL holds only while
  # none of --enable-gpl, --enable-version3 or --enable-nonfree is given;
  # configure's summary line "License: LGPL version 2.1 or later" is checked.
  (cd "$1/build" && run_logged "$1/log" "$src/configure" --prefix="$2" \
    --enable-cross-compile --cross-prefix="$triplet-" --target-os=mingw32 --arch=x86_64 \
    --pkg-config=false --disable-static --enable-shared --disable-autodetect --enable-w32threads \
    --disable-programs --disable-doc --disable-network --disable-everything \
    --disable-avcodec --disable-avformat --disable-avdevice --disable-avfilter \
    --disable-swresample --disable-postproc --enable-swscale)
  grep -q '^License: LGPL version 2.1 or later$' "$1/log" ||
    { say "FFmpeg's configure did not settle on LGPL 2.1 or later"; return 1; }
  # configure writes its command line into the libraries (av*_configuration());
  # its prefix is this machine's cache folder.
  sed -i -E '/^#define FFMPEG_CONFIGURATION /s/--prefix=[^ "]* ?//' "$1/build/config.h"
  run_logged "$1/log" make -C "$1/build" -j"$jobs"
  run_logged "$1/log" make -C "$1/build" install DESTDIR="$1/root"
  licenses_from "$src" "$1/root$2" ffmpeg
}

build_curl() {
  local src; src="$(fetch_source curl "$1/src")"
  reproducible_build "$1" "$src"
  cmake_cross "$src" "$1/build" "$2" "$1/log" -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF \
    -DUSE_LIBIDN2=OFF -DENABLE_UNICODE=ON -DCURL_DISABLE_LDAP=ON
  run_logged "$1/log" cmake --build "$1/build" -j"$jobs"
  DESTDIR="$1/root" run_logged "$1/log" cmake --install "$1/build"
  licenses_from "$src" "$1/root$2" curl
}

build_qt() {
  local src; src="$(fetch_source qtbase-opensource-src "$1/src")"
  reproducible_build "$1" "$src"
  local b="$1/build"
  mkdir -p "$b"
  # Only what the program uses. Debian's repacked source has no wintab.h,
  # which tablet support needs. Its windows are a tray menu, labels and
  # buttons, a dialog with line edits and drop-down lists, and message boxes;
  # the widget families it never shows (graphics view, dock and MDI windows,
  # the standard dialogs, calendars, undo) and their helpers are left out.
  # The Windows style plugin still needs main windows with their tool bars,
  # tree and table views, and the input dialog.
  local unused=(tabletevent concurrent sql testlib xml statemachine pdf textmarkdownreader
    textmarkdownwriter movie graphicsview graphicseffect mdiarea calendarwidget datetimeedit
    dockwidget statusbar toolbox textbrowser splashscreen lcdnumber dial fontcombobox
    commandlinkbutton colordialog filedialog fontdialog progressdialog errormessage wizard
    dirmodel filesystemmodel fscompleter columnview treewidget listwidget tablewidget
    undocommand undostack undogroup undoview datawidgetmapper syntaxhighlighter scroller)
  (cd "$b" && run_logged "$1/log" "$src/configure" -prefix "$2" -opensource -confirm-license -release \
    -xplatform win32-g++ -device-option CROSS_COMPILE="$triplet-" \
    -nomake examples -nomake tests -no-opengl -no-dbus -no-icu -no-openssl \
    -no-sql-sqlite -no-sql-odbc -no-sql-psql -no-sql-mysql \
    -qt-zlib -qt-libpng -qt-libjpeg -qt-freetype -qt-pcre -qt-harfbuzz \
    "${unused[@]/#/-no-feature-}")
  # The Makefiles below the top one are generated on demand.
  run_logged "$1/log" make -C "$b" sub-src-qmake_all
  run_logged "$1/log" make -C "$b/src" -j"$jobs" sub-widgets-make_first sub-platformsupport-make_first \
    sub-winmain-make_first
  run_logged "$1/log" make -C "$b/src" sub-plugins-qmake_all
  local plugin
  for plugin in platforms/windows imageformats/ico styles/windowsvista; do
    run_logged "$1/log" make -C "$b/src/plugins/$plugin" -j"$jobs"
  done
  # The host tools (qmake, moc, rcc, uic), the mkspecs, the modules with
  # their CMake package files, and the plugins.
  run_logged "$1/log" make -C "$b" sub-qmake-qmake-aux-pro-install_subtargets install_mkspecs \
    INSTALL_ROOT="$1/root"
  # Qt's CMake package files check that the target's mkspec is there.
  [ -f "$1/root$2/mkspecs/win32-g++/qmake.conf" ] || { say "Qt's mkspecs were not installed"; return 1; }
  local dir
  for dir in tools/moc tools/rcc tools/uic corelib gui widgets platformsupport winmain \
             plugins/platforms/windows plugins/imageformats/ico plugins/styles/windowsvista; do
    run_logged "$1/log" make -C "$b/src/$dir" install INSTALL_ROOT="$1/root"
  done
  licenses_from "$src" "$1/root$2" qt
}

# nlohmann-json is header-only: Debian's own headers and CMake package files,
# laid out as a prefix of its own so the cross build sees nothing else of /usr.
build_json() {
  local dest="$1/root$2"
  mkdir -p "$dest/include" "$dest/share/cmake"
  cp -r /usr/include/nlohmann "$dest/include/"
  cp -r /usr/share/cmake/nlohmann_json "$dest/share/cmake/"
  # Compiled into kelvane.exe; its MIT terms ask for the notice to ship.
  local licenses="$dest/share/licenses/nlohmann-json"
  mkdir -p "$licenses"
  cp /usr/share/doc/nlohmann-json3-dev/copyright "$licenses/debian-copyright"
  printf 'Built from Debian source package %s (%s_%s.dsc), as Debian'"'"'s binary package %s %s installs it.\n' \
    "$(dpkg-query -W -f='${source:Package}' nlohmann-json3-dev)" \
    "$(dpkg-query -W -f='${source:Package}' nlohmann-json3-dev)" \
    "$(dpkg-query -W -f='${source:Version}' nlohmann-json3-dev)" \
    nlohmann-json3-dev "$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)" >"$licenses/SOURCE"
}

# component NAME: the cached prefix of one library, built when missing.
# The key: the recipe and the helpers it calls, the compiler, the toolchain
# file and the release of the library's source.
component() {
  local name="$1" hash release
  if [ "$name" = json ]; then
    release="nlohmann-json3-dev_$(dpkg-query -W -f='${Version}' nlohmann-json3-dev)"
  else
    release="$(source_release "${source_package[$name]}")"
  fi
  say "$name: $release"
  hash="$(printf '%s\n' "$(declare -f "build_$name" fetch_source licenses_from run_logged cmake_cross \
    reproducible_build compiler_wrapper)" \
    "$compiler" "$(cat "$toolchain_file")" "$release" | sha256sum | cut -c1-12)"
  local done_dir="$cache/win64/$name-$hash"
  # One build of a library at a time: a second run waits for the first.
  exec 9>"$cache/win64/$name.lock"
  flock 9
  if [ ! -f "$done_dir/.complete" ]; then
    local work="$cache/win64/$name-$hash.partial"
    rm -rf "$work" && mkdir -p "$work"
    say "building $name (log: $work/log)"
    local started=$SECONDS
    "build_$name" "$work" "$done_dir"
    touch "$work/root$done_dir/.complete"
    rm -rf "$done_dir"
    mv "$work/root$done_dir" "$done_dir"
    rm -rf "$work"
    say "$name built in $((SECONDS - started)) s"
  fi
  exec 9>&-
  echo "$done_dir"
}

main() {
  names=("$@"); [ $# -gt 0 ] || names=(qt json jpeg ffmpeg curl)
  run_mark="$(mktemp "$cache/win64/run-XXXXXX")"
  trap 'rm -f "$run_mark" "$run_mark".*; kill $(jobs -p) 2>/dev/null || true' EXIT
  # Two lanes: the first library (Qt, by far the longest) alone, the others
  # one after another beside it, so one lane's single-threaded steps
  # (fetching, configuring) leave the other the processor.
  local first="${names[0]}" lane_pid
  component "$first" >"$run_mark.$first" &
  lane_pid=$!
  local name
  for name in "${names[@]:1}"; do
    component "$name" >"$run_mark.$name"
  done
  wait "$lane_pid"
  links=()
  for name in "${names[@]}"; do
    links+=("$name=$(cat "$run_mark.$name")")
    rm -f "$run_mark.$name"
  done
  set_hash="$(printf '%s\n' "${links[@]}" | sha256sum | cut -c1-12)"
  set_dir="$cache/win64/set-$set_hash"
  if [ ! -d "$set_dir" ]; then
    # Two runs may finish together: each makes its own, the first rename wins.
    local tmp; tmp="$(mktemp -d "$set_dir.tmp-XXXXXX")"
    for l in "${links[@]}"; do ln -sfn "${l#*=}" "$tmp/${l%%=*}"; done
    mv -T "$tmp" "$set_dir" 2>/dev/null || rm -rf "$tmp"
  fi
  echo "$set_dir"
}

# Everything above is read before anything runs, and nothing after it, so
# the script can be replaced while it builds.
main "$@"; exit
