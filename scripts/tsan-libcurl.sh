#!/usr/bin/env bash
# Builds libcurl with ThreadSanitizer for the thread stage of scripts/test.sh
# and prints the path of its libcurl.so. The system's libcurl is not
# instrumented, so ThreadSanitizer cannot see the accesses inside it that
# the connection pool's threads make; this is the same release (Debian's
# source of the installed package, Debian's patches applied), with the same
# symbol versions, built once per release into <folder>.
#   scripts/tsan-libcurl.sh <folder>
set -euo pipefail
folder="$1"
version="$(dpkg-query -W -f='${Version}' libcurl4-openssl-dev)"
out="$folder/libcurl-$version"
if [ -f "$out/.complete" ]; then
  echo "$out/lib/libcurl.so"
  exit 0
fi
rm -rf "$folder"/libcurl-* && mkdir -p "$out"
{
  # A private apt state whose deb-src entries are the machine's own sources.
  apt_dir="$out/apt"
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/sources.list.d"
  : >"$apt_dir/empty.list"
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] && sed -nE 's/^deb[[:space:]](.*)/deb-src \1/p' "$f" >"$apt_dir/sources.list.d/$(basename "$f")"
  done
  shopt -u nullglob
  apt_opts=(-o "Dir::State=$apt_dir" -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache"
            -o "Dir::Etc::SourceList=$apt_dir/empty.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d")
  apt-get "${apt_opts[@]}" update || true
  (cd "$out" && apt-get "${apt_opts[@]}" source --only-source "curl=$version")
  src="$(find "$out" -mindepth 1 -maxdepth 1 -type d -name 'curl-*' | head -n 1)"
  # The symbol version the programs were linked against (CURL_OPENSSL_4).
  symbols="$(objdump -T /usr/lib/x86_64-linux-gnu/libcurl.so.4 |
             sed -nE 's/.* (CURL_[A-Z_]+[0-9]+) +curl_easy_init$/\1/p' | head -n 1)"
  cd "$src"
  CC=gcc CFLAGS="-fsanitize=thread -O1 -g1" LDFLAGS="-fsanitize=thread" ./configure \
    --with-openssl --enable-versioned-symbols --enable-shared --disable-static --disable-manual \
    --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet --disable-tftp \
    --disable-pop3 --disable-imap --disable-smtp --disable-gopher --disable-mqtt --disable-smb \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
    --without-librtmp --without-libssh2 --without-libssh --without-gssapi
  sed -i -E "s/^CURL_[A-Z_]+[0-9]+$/$symbols/" lib/libcurl.vers
  make -C lib -j"$(nproc)"
  mkdir -p "$out/lib"
  cp -a lib/.libs/libcurl.so* "$out/lib/"
} >"$out.log" 2>&1 || { echo "tsan-libcurl.sh: the build failed; see $out.log" >&2; exit 1; }
touch "$out/.complete"
echo "$out/lib/libcurl.so"
