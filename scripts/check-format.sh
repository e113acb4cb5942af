#!/usr/bin/env bash
# Checks that the C++ lines changed since BASE are formatted as .clang-format
# says, by clang-format 14: code written from BASE on keeps the style, code
# untouched since is left as it is (no mass reformat).
# Usage: scripts/check-format.sh [BASE]   (BASE: a commit, default the one below)
set -euo pipefail
cd "$(dirname "$0")/.."

# The commit the style is kept from.
recorded_base=a3b9a31
base="${1:-$recorded_base}"
extensions=cpp,h,cc,hpp

for tool in clang-format-14 git-clang-format-14; do
  command -v "$tool" >/dev/null ||
    { echo "check-format.sh: $tool not installed (scripts/deps.sh installs clang-format-14)" >&2; exit 2; }
done
git rev-parse -q --verify "$base^{commit}" >/dev/null ||
  { echo "check-format.sh: no commit $base in this clone (a shallow one?): fetch its history or give another BASE" >&2; exit 2; }

out="$(git-clang-format-14 --binary clang-format-14 --extensions "$extensions" --diff "$base" --)"
case "$out" in
  "no modified files to format" | "clang-format did not modify any files")
    echo "check-format.sh: the C++ lines changed since $base are formatted"
    ;;
  *)
    printf '%s\n' "$out"
    echo "check-format.sh: the C++ lines changed since $base are not formatted as .clang-format says (the diff above)." >&2
    echo "Fix them with: git clang-format-14 --force --extensions $extensions $base" >&2
    exit 1
    ;;
esac
