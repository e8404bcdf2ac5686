#!/usr/bin/env bash
# libkesto_platform.so exports its API and nothing else: each exported name
# is a C name that a public header declares, a member of a utility class of
# <PublicUtility/...>, or the type of the error those classes raise.
set -euo pipefail
lib="$1"
include="$2"
unexpected=()
while read -r sym; do
  case "$sym" in
    _Z*)
      name=$(printf '%s\n' "$sym" | c++filt)
      case "$name" in
        "typeinfo for CAException" | "typeinfo name for CAException") continue ;;
      esac
      class=${name%%::*}
      if [[ "$name" == *::* && "$class" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] &&
         grep -rqw -- "class $class" "$include/PublicUtility"; then
        continue
      fi
      unexpected+=("$name")
      ;;
    *)
      grep -rqw -- "$sym" "$include" || unexpected+=("$sym")
      ;;
  esac
done < <(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^_\(init\|fini\|edata\|end\)$' | grep -v '^__bss_start$')
if [ "${#unexpected[@]}" -gt 0 ]; then
  echo "$lib exports ${#unexpected[@]} names that are not the platform's API:"
  printf '  %s\n' "${unexpected[@]}" | head -20
  exit 1
fi
echo "exports ok"
