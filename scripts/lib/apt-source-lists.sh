# shellcheck shell=bash
# Shell helper, sourced by the scripts that fetch a Debian source package with
# apt's own client (apt-get source) through private state folders.
#
#   . "$(dirname "$0")/lib/apt-source-lists.sh"
#   apt_deb_src_lists "$apt_dir"      # writes $apt_dir/sources.list and
#                                     # $apt_dir/sources.list.d/*.sources
#
# The source entries are derived from this machine's own apt configuration,
# so a fetch goes wherever the machine's binary packages come from (its
# mirror, proxy or snapshot) and no address is written into the repository:
# - one-line entries (the main sources list and sources.list.d/*.list):
#   every "deb" line becomes the same line with the type "deb-src";
# - deb822 files (sources.list.d/*.sources): every stanza whose Types name
#   "deb" or "deb-src" is copied with "Types: deb-src"; stanzas with
#   "Enabled: no" and stanzas of other types are left out.
# Existing "deb-src" entries are kept; a line that would appear twice in the
# one-line list is written once. The system's files are only read.
#
# The locations read are the ones apt itself uses (Dir::Etc::SourceList and
# Dir::Etc::SourceParts); two further arguments name others instead:
#   apt_deb_src_lists DEST [SOURCE_LIST SOURCE_PARTS]
# It fails, with a message, when the configuration yields no entry at all.

apt_deb_src_lists() {
  local dest="$1" source_list="${2:-}" source_parts="${3:-}"
  if [ -z "$source_list" ] || [ -z "$source_parts" ]; then
    local SL='' SP=''
    eval "$(apt-config shell SL Dir::Etc::SourceList/f SP Dir::Etc::SourceParts/d)"
    source_list="${source_list:-${SL:-/etc/apt/sources.list}}"
    source_parts="${source_parts:-${SP:-/etc/apt/sources.list.d}}"
  fi
  source_parts="${source_parts%/}"
  mkdir -p "$dest/sources.list.d"

  local one_line=() file
  [ -f "$source_list" ] && one_line+=("$source_list")
  for file in "$source_parts"/*.list; do
    [ -f "$file" ] && one_line+=("$file")
  done
  # The type is the first field; options in brackets and the rest follow it
  # unchanged.
  if [ ${#one_line[@]} -gt 0 ]; then
    awk '
      $1 == "deb" || $1 == "deb-src" {
        sub(/^[ \t]*deb(-src)?[ \t]+/, "")
        line = "deb-src " $0
        if (!seen[line]++) print line
      }' "${one_line[@]}"
  fi >"$dest/sources.list"

  local entries kept
  entries=$(grep -c . "$dest/sources.list" || true)
  for file in "$source_parts"/*.sources; do
    [ -f "$file" ] || continue
    # A stanza ends at an empty (or blank) line; it is kept in a buffer until
    # then, because Types and Enabled may come in any order. Field names are
    # matched without regard to case, as apt does.
    awk '
      function flush() {
        if (keep && enabled) { if (written++) print ""; printf "%s", stanza }
        stanza = ""; keep = 0; enabled = 1
      }
      BEGIN { enabled = 1 }
      /^[ \t]*$/ { flush(); next }
      {
        field = /^[ \t]/ ? "" : tolower($1)  # a continuation line has no field name
        if (field == "types:") {
          for (i = 2; i <= NF; i++) if ($i == "deb" || $i == "deb-src") keep = 1
          $0 = "Types: deb-src"
        } else if (field == "enabled:" && tolower($2) == "no") {
          enabled = 0
        }
        stanza = stanza $0 "\n"
      }
      END { flush() }' "$file" >"$dest/sources.list.d/$(basename "$file")"
    kept=$(grep -ci '^types:' "$dest/sources.list.d/$(basename "$file")" || true)
    [ "$kept" -gt 0 ] || rm "$dest/sources.list.d/$(basename "$file")"
    entries=$((entries + kept))
  done

  if [ "$entries" -eq 0 ]; then
    echo "apt_deb_src_lists: no deb entries in $source_list or $source_parts" >&2
    return 1
  fi
}
