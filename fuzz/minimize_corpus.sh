#!/bin/sh
# Folds what the fuzz runs of a build found into the stored corpus, keeping it
# small. For each target, the inputs a run grew (BUILD_DIR/fuzz/corpus-<target>/)
# join the stored ones (fuzz/corpus/<target>/) only when they reach code or
# counts that no stored input reaches, so the stored files stay as they are
# and the change is easy to review (`git status fuzz/corpus`) and commit.
# --from-scratch instead reduces stored and grown inputs together to a small
# set with the same coverage (libFuzzer's set-cover merge), which replaces
# the stored corpus, most of its files renewed.
#
#   fuzz/minimize_corpus.sh [--from-scratch] BUILD_DIR   # configured with -DVELMORIN_FUZZ=ON
#
# FUZZ_TARGETS chooses the targets (default all). The decoder targets and the
# dump agreement target read the same input (a byte choosing the calls, then a
# stream), so the dump agreement target also draws on the decoder's inputs.
set -eu
mode=fold
if [ "${1:-}" = --from-scratch ]; then
  mode=scratch
  shift
fi
build=${1:?usage: minimize_corpus.sh [--from-scratch] BUILD_DIR}
src=$(cd "$(dirname "$0")" && pwd)
if [ -z "${FUZZ_TARGETS:-}" ]; then  # one target per fuzz/*_fuzz.cpp
  FUZZ_TARGETS=
  for file in "$src"/*_fuzz.cpp; do
    FUZZ_TARGETS="$FUZZ_TARGETS $(basename "$file" .cpp)"
  done
fi
targets=$FUZZ_TARGETS
work=$(cd "$build/fuzz" && pwd)
for target in $targets; do
  [ -x "$work/$target" ] || { echo "no $work/$target: build it first" >&2; exit 1; }
  stored="$src/corpus/$target"
  fresh="$work/minimized-$target"
  rm -rf "$fresh"
  mkdir -p "$fresh"
  inputs=""
  if [ $mode = fold ]; then
    # The stored inputs come first and are kept whole; the rest is merged in.
    [ -d "$stored" ] && cp "$stored"/* "$fresh"/ 2>/dev/null || true
    merge=-merge=1
  else
    [ -d "$stored" ] && inputs="$stored"
    merge=-set_cover_merge=1
  fi
  [ -d "$work/corpus-$target" ] && inputs="$inputs $work/corpus-$target"
  case $target in dump_*) inputs="$inputs $src/corpus/decoder_fuzz" ;; esac
  # shellcheck disable=SC2086 # $inputs is a list of directories
  if ! "$work/$target" $merge -rss_limit_mb=4096 -timeout=30 "$fresh" $inputs \
      >"$work/minimize-$target.log" 2>&1; then
    tail -n 20 "$work/minimize-$target.log" >&2
    exit 1
  fi
  before=$(find "$stored" -type f 2>/dev/null | wc -l)
  rm -rf "$stored"
  mv "$fresh" "$stored"
  echo "$target: $before stored inputs before, $(find "$stored" -type f | wc -l) now"
done
