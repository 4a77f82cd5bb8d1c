#!/usr/bin/env bash
# Builds Kelvane for 64-bit Windows with MinGW-w64 and packs it twice: as a
# portable zip (kelvane.exe, the Qt and FFmpeg DLLs, the Qt plugins, the C/C++
# runtime DLLs, the licences; unzip anywhere, put keys.txt beside
# kelvane.exe, start it) and as a
# per-user installer of the same files, kelvane-setup.exe (NSIS,
# scripts/windows-installer/).
#   scripts/build-windows.sh
# The libraries come from scripts/windows-toolchain.sh (cached outside the
# clone), or from $KELVANE_WIN64_LIBS: a folder laid out as that script's
# output (one link or folder per library). The build folder is $KELVANE_WIN_BUILD_DIR, default build-win64/;
# it also holds the Windows unit tests, which its ctest runs under Wine
# (KELVANE_WIN_BUILD_TESTS=OFF builds only what ships).
# One commit gives the same bytes wherever and whenever it is built (on the
# same library cache): every time stamp that ships is the commit's
# ($SOURCE_DATE_EPOCH, when set, instead), and no path, user or host of the
# build machine gets into what ships. Beside the
# two downloads it writes SHA256SUMS (the format sha256sum -c reads).
# The last three lines of output are the paths of SHA256SUMS, the installer
# and the zip, relative to the project root.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${KELVANE_WIN_BUILD_DIR:-$root/build-win64}"
triplet=x86_64-w64-mingw32
version="$(head -n 1 "$root/VERSION")"
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "build-windows: VERSION holds $version, not x.y.z" >&2; exit 1; }

# Strip writes it into every PE header, zip and NSIS take the files' times.
# Without a clone of its own (a source tarball, even one unpacked inside
# another clone), the version file's time: git archive gives every file
# the commit's.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" -ef "$root" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct)"
  else
    SOURCE_DATE_EPOCH="$(stat -c %Y "$root/VERSION")"
  fi
fi
export SOURCE_DATE_EPOCH
# zip stores local times; sort orders by the locale (C.UTF-8: by code point).
export TZ=UTC LC_ALL=C.UTF-8

"$root/scripts/install-deps.sh"
libs="${KELVANE_WIN64_LIBS:-}"
[ -n "$libs" ] || libs="$("$root/scripts/windows-toolchain.sh" | tail -n 1)"
prefixes="$libs/json;$libs/jpeg;$libs/ffmpeg;$libs/curl;$libs/qt"

# pkg-config sees the Windows libraries only.
export PKG_CONFIG_LIBDIR="$libs/jpeg/lib/pkgconfig:$libs/ffmpeg/lib/pkgconfig"
unset PKG_CONFIG_PATH
# An empty linker flag set overrides the toolchain file's -static: the
# program and the Qt DLLs share one C/C++ runtime, shipped beside them.
# CMake keeps where it first found each package, so a new set of libraries
# (one rebuilt for a Debian update) needs a fresh configure: otherwise the
# program links the old ones and ships beside the new DLLs.
fresh=()
[ "$(cat "$build/.libraries" 2>/dev/null)" = "$libs" ] || fresh=(--fresh)
# Paths the compiler would write (__FILE__ in an assertion) are told
# relative to the source and build folders.
prefix_maps="$(printf -- '-ffile-prefix-map=%q/=./ ' "$root" "$build")"
cmake "${fresh[@]}" -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DKELVANE_WERROR=ON -DKELVANE_BUILD_BENCH=OFF \
  -DKELVANE_BUILD_TESTS="${KELVANE_WIN_BUILD_TESTS:-ON}" \
  -DCMAKE_C_FLAGS="$prefix_maps" -DCMAKE_CXX_FLAGS="$prefix_maps" \
  -DCMAKE_EXE_LINKER_FLAGS="" \
  -DKELVANE_TARGET_PREFIXES="$prefixes" \
  -DKELVANE_WINE_RUNTIME_PATH="$libs/qt/bin:$libs/ffmpeg/bin" >/dev/null
echo "$libs" >"$build/.libraries"
echo "$SOURCE_DATE_EPOCH" >"$build/.source-date-epoch"
# rcc writes SOURCE_DATE_EPOCH into the resources it compiles, and an
# incremental build at a later commit would not compile them again: the
# build itself gets a fixed time, the packing below the commit's. Resources
# compiled with another time (an older build folder) are compiled again.
rcc_date=1
if [ "$(cat "$build/.rcc-date" 2>/dev/null)" != "$rcc_date" ]; then
  find "$build" -path '*_autogen/*' -name 'qrc_*.cpp' -delete
  echo "$rcc_date" >"$build/.rcc-date"
fi
env -u SOURCE_DATE_EPOCH QT_RCC_SOURCE_DATE_OVERRIDE="$rcc_date" cmake --build "$build" -j"$(nproc)"

# ---- the portable folder --------------------------------------------------
dist="$build/dist"
folder="$dist/kelvane-$version"
rm -rf "$dist"
mkdir -p "$folder/platforms" "$folder/imageformats" "$folder/styles"
cp "$build/bin/kelvane.exe" "$folder/"
for m in Core Gui Widgets; do cp "$libs/qt/bin/Qt5$m.dll" "$folder/"; done
# FFmpeg's libraries stay DLLs a user may replace (LGPL).
ffmpeg_dlls=("$libs/ffmpeg/bin/"swscale-*.dll "$libs/ffmpeg/bin/"avutil-*.dll)
[ ${#ffmpeg_dlls[@]} -eq 2 ] && [ -f "${ffmpeg_dlls[0]}" ] && [ -f "${ffmpeg_dlls[1]}" ] ||
  { echo "build-windows: no FFmpeg DLLs in $libs/ffmpeg/bin" >&2; exit 1; }
cp "${ffmpeg_dlls[@]}" "$folder/"
cp "$libs/qt/plugins/platforms/qwindows.dll" "$folder/platforms/"
cp "$libs/qt/plugins/imageformats/qico.dll" "$folder/imageformats/"
cp "$libs/qt/plugins/styles/qwindowsvistastyle.dll" "$folder/styles/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll; do
  path="$("$triplet-g++-posix" -print-file-name="$dll")"
  [ -f "$path" ] || { echo "build-windows: no $dll in the MinGW-w64 toolchain" >&2; exit 1; }
  cp "$path" "$folder/"
done
# The licences of everything that ships, and where each source came from.
licenses="$folder/licenses"
mkdir -p "$licenses"
for name in qt curl jpeg ffmpeg json; do
  from=("$libs/$name/share/licenses/"*)
  [ -d "${from[0]}" ] || { echo "build-windows: no licence texts for $name" >&2; exit 1; }
  cp -r "${from[@]}" "$licenses/"
done
runtime_licenses="$licenses/mingw-w64-runtime"
mkdir -p "$runtime_licenses"
for package in gcc-mingw-w64-x86-64-posix-runtime mingw-w64-x86-64-dev; do
  cp "/usr/share/doc/$package/copyright" "$runtime_licenses/$package-copyright"
  printf '%s %s, Debian binary package (libstdc++, libgcc, winpthreads)\n' \
    "$package" "$(dpkg-query -W -f='${Version}' "$package")" >>"$runtime_licenses/SOURCE"
done
cp "$root/LICENSE" "$folder/LICENSE.txt"
cat >"$licenses/README.txt" <<'TEXT'
Kelvane is free software under the MIT licence (LICENSE.txt beside
kelvane.exe). It ships these libraries, each with its licence texts in the
folder of its name here:

  qt                  Qt 5 qtbase (Qt5Core.dll, Qt5Gui.dll, Qt5Widgets.dll
                      and the plugins): LGPL 3
  ffmpeg              FFmpeg's libswscale and libavutil (swscale-*.dll,
                      avutil-*.dll): LGPL 2.1 or later
  curl                libcurl, in kelvane.exe: curl licence (MIT-style)
  libjpeg-turbo       libjpeg-turbo's TurboJPEG, in kelvane.exe: IJG and
                      BSD-style licences
  nlohmann-json       JSON for Modern C++, in kelvane.exe: MIT
  mingw-w64-runtime   libstdc++, libgcc and winpthreads (the three DLLs
                      beginning with lib): GCC runtime library exception,
                      MIT/BSD-style terms

Where the source comes from. Each folder's SOURCE file names the Debian
source package and its exact release (a .dsc file name such as
ffmpeg_5.1.x-0+deb12uN.dsc), which this build was made from with Debian's
patches applied, unchanged. Anyone can get that exact source:

  - on Debian (or a derivative with the same release in its sources), with
    deb-src entries enabled: apt-get source PACKAGE=VERSION
    (for instance: apt-get source ffmpeg=5.1.x-0+deb12uN);
  - without Debian: the .dsc and the files it lists are kept in Debian's
    archive, also after the release is superseded, at
    https://snapshot.debian.org/package/PACKAGE/VERSION/
    (dpkg-source -x PACKAGE_VERSION.dsc unpacks them with the patches).

How the libraries are built from that source, with which options, is in
the scripts of Kelvane's own source (scripts/windows-toolchain.sh and
scripts/build-windows.sh), which comes under the MIT licence with the
program.

Written offer. For at least three years from the day you received this
copy of Kelvane, the Kelvane developers will give anyone who asks the
complete corresponding source of the LGPL libraries shipped here (Qt and
FFmpeg, with the scripts that build them), for no more than the cost of
providing it; ask where you obtained this copy of Kelvane. The Qt and
FFmpeg DLLs may be replaced by compatible builds of your own: kelvane.exe
loads them from its own folder.
TEXT

# Debug symbols stay in the build folder; what ships is stripped.
find "$folder" \( -name '*.exe' -o -name '*.dll' \) -exec "$triplet-strip" --strip-unneeded {} +

# The same modes and times for every file, whatever the umask and the clock.
find "$folder" -type d -exec chmod 755 {} +
find "$folder" -type f -exec chmod 644 {} +
find "$folder" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +

setup_file="$build/kelvane-setup.exe"
"$root/scripts/windows-installer/make-installer.sh" "$folder" "$version" "$setup_file"

# Entries in a fixed order, without the extra fields of owners and times.
zip_file="$build/kelvane-win64.zip"
rm -f "$zip_file"
(cd "$dist" && find "${folder##*/}" | sort | zip -q -X -9 -@ "$zip_file")

sums_file="$build/SHA256SUMS"
(cd "$build" && sha256sum "${setup_file##*/}" "${zip_file##*/}" >"$sums_file")
echo "build-windows: $(du -k "$zip_file" | cut -f1) KiB, $(find "$folder" -type f | wc -l) files;" \
  "installer $(du -k "$setup_file" | cut -f1) KiB" >&2
realpath --relative-to="$root" "$sums_file"
realpath --relative-to="$root" "$setup_file"
realpath --relative-to="$root" "$zip_file"
