#!/bin/sh
# Folds what the fuzz runs of a build found into the stored corpus, keeping it
# small: for each target, the stored inputs (fuzz/corpus/<target>/) and the
# ones a run grew (BUILD_DIR/fuzz/corpus-<target>/) are reduced to a small set
# with the same coverage (libFuzzer's set-cover merge), which then replaces
# the stored one. Review the change with `git status fuzz/corpus` and commit it.
#
#   fuzz/minimize_corpus.sh BUILD_DIR   # BUILD_DIR configured with -DVELMORIN_FUZZ=ON
#
# FUZZ_TARGETS chooses the targets (default all). The decoder targets and the
# dump agreement target read the same input (a byte choosing the calls, then a
# stream), so the dump agreement target also draws on the decoder's inputs.
set -eu
build=${1:?usage: minimize_corpus.sh BUILD_DIR}
targets=${FUZZ_TARGETS:-decoder_fuzz decoder_pending_fuzz dump_agreement_fuzz connection_fuzz}
src=$(cd "$(dirname "$0")" && pwd)
work=$(cd "$build/fuzz" && pwd)
for target in $targets; do
  [ -x "$work/$target" ] || { echo "no $work/$target: build it first" >&2; exit 1; }
  inputs=""
  for dir in "$src/corpus/$target" "$work/corpus-$target"; do
    [ -d "$dir" ] && inputs="$inputs $dir"
  done
  case $target in dump_*) inputs="$inputs $src/corpus/decoder_fuzz" ;; esac
  fresh="$work/minimized-$target"
  rm -rf "$fresh"
  mkdir -p "$fresh"
  # shellcheck disable=SC2086 # $inputs is a list of directories
  if ! "$work/$target" -set_cover_merge=1 -rss_limit_mb=4096 -timeout=30 "$fresh" $inputs \
      >"$work/minimize-$target.log" 2>&1; then
    tail -n 20 "$work/minimize-$target.log" >&2
    exit 1
  fi
  before=$(find "$src/corpus/$target" -type f 2>/dev/null | wc -l)
  rm -rf "$src/corpus/$target"
  mv "$fresh" "$src/corpus/$target"
  echo "$target: $before stored inputs before, $(find "$src/corpus/$target" -type f | wc -l) now"
done
