#!/usr/bin/env bash
# refuse_upward.sh BUILD_DIR SPEC...: builds each probe target of BUILD_DIR
# alone. A SPEC "build:TARGET" must build; "refuse:TARGET:TEXT" must fail,
# and its output must say TEXT.
set -uo pipefail
build=$1
shift
failed=0
for spec in "$@"; do
  kind=${spec%%:*}
  rest=${spec#*:}
  target=${rest%%:*}
  text=${rest#*:}
  out=$(cmake --build "$build" --target "$target" 2>&1)
  rc=$?
  if [ "$kind" = build ]; then
    if [ $rc -eq 0 ]; then
      echo "ok   $target builds"
    else
      echo "FAIL $target does not build:"
      tail -20 <<<"$out"
      failed=1
    fi
  elif [ $rc -eq 0 ]; then
    echo "FAIL $target builds: the layers let it through"
    failed=1
  elif ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $target fails, but without \"$text\":"
    tail -20 <<<"$out"
    failed=1
  else
    echo "ok   $target refused"
  fi
done
exit $failed
