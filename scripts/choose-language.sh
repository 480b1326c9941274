#!/usr/bin/env bash
# Chooses the language once per machine, as `portvane INSTALL` does: writes
# <data folder>/Lang.ini with English (Index 1) when there is none yet and the
# locale of messages (LC_ALL, else LC_MESSAGES, else LANG: the first that is not
# empty) is not a Chinese one ("zh..."). An existing Lang.ini is never changed.
set -euo pipefail
data=${1:?usage: choose-language.sh <data folder>}
locale=${LC_ALL:-${LC_MESSAGES:-${LANG:-}}}

if [[ -e "$data/Lang.ini" || -L "$data/Lang.ini" ]]; then
  echo "Language:     as $data/Lang.ini says"
  exit 0
fi
if [[ "$locale" == zh* ]]; then
  echo "Language:     built-in (Chinese locale, no Lang.ini)"
  exit 0
fi
temp=$(mktemp "$data/Lang.ini.XXXXXX")
trap 'rm -f "$temp"' EXIT
printf '[Language]\r\nIndex=1\r\n' >"$temp"
chmod 0644 "$temp"
# A hard link never replaces a Lang.ini made meanwhile.
if ln "$temp" "$data/Lang.ini" 2>/dev/null; then
  echo "Language:     English, chosen in $data/Lang.ini"
else
  echo "Language:     as $data/Lang.ini says"
fi
