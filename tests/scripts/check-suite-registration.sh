#!/usr/bin/env bash
# Every suite a test program lists is a ctest entry of its own (or the program runs whole, as
# "<program>.Shuffled"): a suite left out of the registration would never run.
#   check-suite-registration.sh BUILD_DIR
set -uo pipefail
build=$1
registered=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
fail=0
for exe in "$build"/tests/*_tests; do
  name=$(basename "$exe")
  grep -qxF "$name.Shuffled" <<<"$registered" && continue
  while IFS= read -r suite; do
    grep -qxF "$suite*" <<<"$registered" || { echo "FAILED: $name lists $suite but ctest has no '$suite*'"; fail=1; }
  done < <("$exe" --gtest_list_tests | sed -n 's/^\([^ #][^ ]*\.\).*/\1/p' | grep -v '^Running')
done
exit $fail
