# SPDX-License-Identifier: GPL-3.0-or-later
# help_words TARVONCTL: the commands and long options that "tarvonctl
# --help-all" shows, one a line: what the man page and completions must know.
help_words() {
  local help
  help=$("$1" --help-all) || return 1
  {
    sed -n '/^Subcommands:/,$ s/^\([a-z][a-z-]*\)$/\1/p' <<<"$help"
    sed -n 's/^ *\(-[a-zA-Z],\)\{0,1\}\(--[a-z][a-z-]*\).*/\2/p' <<<"$help"
  } | sort -u
}
