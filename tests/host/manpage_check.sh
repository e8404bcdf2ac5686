#!/usr/bin/env bash
# The man page and the help agree: every command of "kesto --help" has its
# section in kesto(1), and every option of "kesto --help" and of
# "kesto help COMMAND" appears in the page. The page must also format
# without a warning of man's formatter.
#   manpage_check.sh KESTO PAGE
set -uo pipefail
kesto=$1
page=$2
fail=0

# The page's text with its font changes dropped and its escaped hyphens plain.
text=$(sed -e 's/\\f[BIRP]//g' -e 's/\\-/-/g' "$page")

# "-o, -f, --folder DIR" -> -o -f --folder; the option column of a help text.
options() {
  grep -E '^ {1,8}-' | sed -E 's/^ +//; s/  .*//' | grep -oE '(^|[ ,|[])--?[A-Za-z][A-Za-z0-9-]*' |
    sed -E 's/^[ ,|[]//'
}

help=$(PULSE_SERVER=unix:/nonexistent/kesto-man "$kesto" --help) || { echo "kesto --help failed"; exit 1; }
commands=$(sed -n '/^Commands:/,/^$/p' <<<"$help" | sed -n 's/^  \([a-z][a-z]*\).*/\1/p')
[ -n "$commands" ] || { echo "no commands in kesto --help"; exit 1; }

for o in $(options <<<"$help"); do
  grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|$)" <<<"$text" || { echo "kesto --help: $o is not in the page"; fail=1; }
done
for c in $commands; do
  grep -qE "^\.SS kesto $c( |$)" <<<"$text" || { echo "command $c has no section in the page"; fail=1; }
  [ "$c" = help ] && continue
  sub=$(PULSE_SERVER=unix:/nonexistent/kesto-man "$kesto" help "$c") || { echo "kesto help $c failed"; fail=1; continue; }
  n=0
  for o in $(options <<<"$sub"); do
    n=$((n + 1))
    # The command's own section holds the option.
    sed -n "/^\.SS kesto $c\( \|\$\)/,/^\.S[SH] /p" <<<"$text" | grep -qE -- "(^|[^A-Za-z0-9-])$o([^A-Za-z0-9-]|$)" ||
      { echo "kesto help $c: $o is not in the page's section of $c"; fail=1; }
  done
  [ "$n" -gt 0 ] || { echo "kesto help $c: no options found"; fail=1; }
done
for s in "EXIT STATUS" EXAMPLES; do
  grep -q "^\.SH $s" <<<"$text" || { echo "the page has no $s section"; fail=1; }
done
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null)
[ -z "$warnings" ] || { echo "man: $warnings"; fail=1; }
[ "$fail" -eq 0 ] && echo "the page has every command and option"
exit "$fail"
