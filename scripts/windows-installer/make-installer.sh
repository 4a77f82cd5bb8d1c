#!/usr/bin/env bash
# Makes the Windows installer from the portable folder with NSIS (makensis
# runs on Linux):
#   make-installer.sh PORTABLE_FOLDER VERSION OUTPUT.exe
# The installer copies exactly the files of PORTABLE_FOLDER and its
# uninstaller removes exactly those (plus keys.txt), so a folder the user
# chose keeps whatever else it holds.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
[ $# -eq 3 ] || { echo "usage: make-installer.sh PORTABLE_FOLDER VERSION OUTPUT.exe" >&2; exit 2; }
folder="$(realpath "$1")" version="$2" out="$(realpath -m "$3")"
# The lists below come out in one order on every machine.
export LC_ALL=C.UTF-8
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "make-installer: version $version is not x.y.z" >&2; exit 1; }
[ -f "$folder/kelvane.exe" ] || { echo "make-installer: no kelvane.exe in $folder" >&2; exit 1; }

work="$(dirname "$out")/installer-lists"
rm -rf "$work"
mkdir -p "$work"

# NSIS reads "$" as the start of a variable (escaped below); '"' would end
# its string and a line break its command: such names are refused.
if find "$folder" -name '*"*' -o -name "*"$'\n'"*" | grep -q .; then
  echo "make-installer: a file name in $folder holds a quotation mark or a line break" >&2
  exit 1
fi
nsis_text() {
  printf '%s' "${1//\$/\$\$}"
}
# A path below the install folder, with Windows' separators.
nsis_path() {
  local p; p="$(nsis_text "$1")"
  printf '%s' "${p//\//\\}"
}

{
  while IFS= read -r -d '' dir; do
    rel="${dir#"$folder"}"
    echo "SetOutPath \"\$INSTDIR$(nsis_path "$rel")\""
    while IFS= read -r -d '' file; do
      echo "File \"$(nsis_text "$file")\""
    done < <(find "$dir" -mindepth 1 -maxdepth 1 -type f -print0 | sort -z)
  done < <(find "$folder" -type d -print0 | sort -z)
} >"$work/files.nsh"

{
  while IFS= read -r -d '' file; do
    echo "Delete \"\$INSTDIR$(nsis_path "${file#"$folder"}")\""
  done < <(find "$folder" -type f -print0 | sort -z)
  # Deepest folders first; the install folder itself is the script's.
  while IFS= read -r -d '' dir; do
    echo "RMDir \"\$INSTDIR$(nsis_path "${dir#"$folder"}")\""
  done < <(find "$folder" -mindepth 1 -type d -print0 | sort -rz)
} >"$work/unfiles.nsh"

size_kb=$(( ($(find "$folder" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}') + 1023) / 1024 ))

makensis -V2 -WX -INPUTCHARSET UTF8 \
  -DVERSION="$version" -DFILES="$work/files.nsh" -DUNFILES="$work/unfiles.nsh" \
  -DSIZE_KB="$size_kb" -DICON="$here/../../resources/orvid.ico" -DOUTFILE="$out" \
  "$here/kelvane.nsi" >&2
