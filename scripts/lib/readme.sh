# SPDX-License-Identifier: GPL-3.0-or-later
# The README's commands as a reader copies them (sourced).

# readme_block FILE ERE: the indented code block of FILE (lines of four spaces
# and more, none blank between) that holds a line matching ERE, the indent
# taken off; fails when no block does.
readme_block() {
  awk -v pat="$2" '
    /^    / { line = substr($0, 5); block = block line "\n"; if (line ~ pat) hit = 1; next }
    { if (hit) exit; block = "" }
    END { if (!hit) exit 1; printf "%s", block }' "$1"
}
