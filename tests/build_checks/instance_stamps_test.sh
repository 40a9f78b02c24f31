#!/usr/bin/env bash
# The test script's choice of instance sets to leave out: a set is left out only while every input
# in its stamp, the file list of its folder and the toolchain are as they were when it was written.
set -euo pipefail
stamps_sh=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export TREVIK_STAMP_ROOT=$work/repo TREVIK_STAMP_DIR=$work/repo/stamps
export NVCC=$work/nvcc HOST_CXX=$work/cxx
printf '#!/bin/sh\necho "Build cuda_${FAKE_NVCC:-13.0}"\n' >"$NVCC"
printf '#!/bin/sh\necho "c++ 12.2.0"\n' >"$HOST_CXX"
chmod +x "$NVCC" "$HOST_CXX"
mkdir -p "$work/repo/a" "$work/repo/b"
cd "$work/repo"
echo 'X(1) X(2)' >a/inst.h
echo '#include "a/inst.h"' >a/inst_x.cu
echo 'set' >a/CMakeLists.txt
echo 'int y;' >b/other.h

failures=0
expect() {  # what the check should print on standard output, the text its report should hold
  local want=$1 reason=$2 out err
  out=$(bash "$stamps_sh" check 2>"$work/err")
  err=$(cat "$work/err")
  if [ "$out" != "$want" ] || ! grep -qF -- "$reason" <<<"$err"; then
    echo "FAIL (line ${BASH_LINENO[0]}): left out \"$out\", want \"$want\"; report:"
    echo "$err"
    echo "(wanted in the report: $reason)"
    failures=$((failures + 1))
  fi
}

commit() { git add -A . && git -c user.name=t -c user.email=t@t commit -qm "$1"; }
git init -q .
commit "first"
expect "" ""  # no stamps: every set builds
bash "$stamps_sh" write s1 --folder a a/inst_x.cu a/inst.h a/CMakeLists.txt >/dev/null
expect "" "instance set s1: built in full (no previous commit to tell whether its stamp just changed)"
rm -r stamps
echo 'notes' >b/notes.txt
commit "second"
bash "$stamps_sh" write s1 --folder a a/inst_x.cu a/inst.h a/CMakeLists.txt >/dev/null
bash "$stamps_sh" write s2 b/other.h >/dev/null
# Stamps not yet committed, then stamps refreshed by the commit under test: built in full once.
expect "" "instance set s1: built in full (its stamp changed since the previous commit)"
commit "stamps"
expect "" "instance set s2: built in full (its stamp changed since the previous commit)"
echo 'more' >>b/notes.txt
commit "a later change"
expect "s1;s2" "instance set s1: stamp matches the checkout"

echo 'X(1) X(2) X(3)' >a/inst.h
expect "s2" "instance set s1: built in full (a/inst.h changed)"
echo 'X(1) X(2)' >a/inst.h
touch a/inst_x.cu  # the contents count, not the times
expect "s1;s2" "instance set s2: stamp matches the checkout"

echo 'X(3)' >a/inst_y.cu
expect "s2" "files added to or removed from a"
rm a/inst_y.cu
expect "s1;s2" "instance set s1: stamp matches the checkout"

FAKE_NVCC=13.1 expect "" "toolchain now nvcc Build cuda_13.1"

rm b/other.h
expect "s1" "instance set s2: built in full (b/other.h is gone)"
echo 'int y;' >b/other.h
expect "s1;s2" "instance set s2: stamp matches the checkout"

# A stamp edited by hand to claim other contents does not match either.
sed -i 's/^file [0-9a-f]* a\/inst.h/file 0000 a\/inst.h/' stamps/s1.txt
expect "s2" "instance set s1: built in full (a/inst.h changed)"

[ "$failures" -eq 0 ] && echo "instance stamps: all cases hold"
exit "$failures"
