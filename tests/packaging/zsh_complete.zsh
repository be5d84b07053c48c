# SPDX-License-Identifier: GPL-3.0-or-later
# zsh_complete.zsh DIR LINE: the matches zsh's completion system offers for
# LINE<Tab>, one a line, with the completion functions in DIR first on fpath.
# An interactive zsh on a pseudo-terminal is driven as a user would; compadd
# prints what it is handed and what it keeps.
zmodload zsh/zpty
zpty z zsh -f -i
# compinit takes seconds without a dump: the caller's HOME keeps one between calls.
zpty -w z "fpath=(${(q)1} \$fpath); autoload -Uz compinit; compinit -u -d \"\$HOME/.zcompdump\""
zpty -w z 'compadd() { local -a m; local x; builtin compadd -O m "$@"; for x in $m; do print -r -- "${:-<}<$x>${:->}"; done; builtin compadd "$@" }'
zpty -w z "bindkey '^I' complete-word"
# Wait until zle reads the line: typed while a command runs, the line sits in
# the terminal's cooked mode, where the ^U below would erase it unseen. The
# hook runs once the terminal is raw; it is defined last, so nothing typed is
# left pending when it reports.
zpty -w z 'zle-line-init() { print -rn -- "<READY$((1+1))>" }; zle -N zle-line-init'
zpty -r z out '*<READY2>*'
zpty -n -w z "$2"$'\t'
zpty -w z $'\C-u''print -r -- END$((1+1))'
zpty -r z out '*END2*'
print -r -- "$out" | tr -d '\r' | grep -o '<<[^>]*>>' | sed 's/^<<\(.*\)>>$/\1/'
zpty -d z
