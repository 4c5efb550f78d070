#!/usr/bin/env bash
# The repository explains itself: the scripts the README names behave as it says, and the
# docs point nowhere outside the repository.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cd "$root"
fail=0
check() {  # check DESCRIPTION COMMAND...
  if ! "${@:2}"; then echo "FAILED: $1" >&2; fail=1; fi
}

# run-tests: help and unknown arguments answer at once, before installing or building. It runs
# from a copy whose install-deps is a stub that fails, so a script that took an argument as
# "run everything" stops there instead of starting a build.
sandbox=$(mktemp -d); trap 'rm -rf "$sandbox"' EXIT
mkdir -p "$sandbox/scripts"; cp scripts/run-tests "$sandbox/scripts/"
printf '#!/bin/sh\necho install-deps stub; exit 1\n' >"$sandbox/scripts/install-deps"; chmod +x "$sandbox/scripts/install-deps"
run_tests() { "$sandbox/scripts/run-tests" "$@"; }
out=$(run_tests --help 2>&1); rc=$?
check "run-tests --help exits 0" test $rc -eq 0
check "run-tests --help prints usage" grep -q "^Usage: scripts/run-tests" <<<"$out"
out=$(run_tests -h 2>&1); rc=$?
check "run-tests -h exits 0" test $rc -eq 0
for bad in --quik --all x; do
  out=$(run_tests "$bad" 2>&1); rc=$?
  check "run-tests $bad is refused" test $rc -eq 2
  check "run-tests $bad names the argument" grep -q "unknown argument '$bad'" <<<"$out"
  check "run-tests $bad starts nothing" bash -c '! grep -q "install-deps stub" <<<"$0"' "$out"
done

for bad in "-j 0" "-j x" "-j"; do
  out=$(run_tests $bad 2>&1); rc=$?
  check "run-tests $bad is refused" test $rc -eq 2
  check "run-tests $bad starts nothing" bash -c '! grep -q "install-deps stub" <<<"$0"' "$out"
done

# Every script and command the README names exists.
for s in $(grep -o 'scripts/[a-z-]*' README.md | sort -u); do
  check "$s (named in the README) is executable" test -x "$s"
done

# The docs and the code never send a reader outside the repository.
if grep -rn --include='*.md' --include='*.h' --include='*.cpp' --include='*.txt' --include='*.sh' \
     -e '\.\./shared' README.md docs source tests bench fuzz scripts demo 2>/dev/null | grep -v 'check-repository.sh'; then
  echo "FAILED: a file points at ../shared" >&2; fail=1
fi

# The areas the architecture notes call built exist; planned ones are marked planned.
built=$(sed -n 's/.*Built today: \([^.(]*\).*/\1/p' docs/architecture.md)
check "architecture.md lists the built areas" test -n "$built"
for area in $(tr ',' '\n' <<<"$built" | sed 's/(.*)//; s/ //g'); do
  check "area $area (built, per architecture.md) has sources" bash -c "ls source/lib/$area/*.cpp >/dev/null 2>&1"
done
for dir in source/lib/*/; do
  area=$(basename "$dir")
  check "area $area is named in architecture.md" grep -q "\`$area\`\|$area" docs/architecture.md
done

exit $fail
