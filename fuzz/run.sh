#!/bin/sh
# Builds the libFuzzer targets in build/fuzz (clang, ASan + UBSan + coverage) and runs one or all.
#
#   fuzz/run.sh [TARGET [SECONDS]]      TARGET: RecordingFile, RecordingSet, StreamFrameHeader,
#                                       CServerPushClient, NvrReplyParsers, CMJPEGAssembler,
#                                       CMPEG4Assembler, COverHttpReceiver, CH264Assembler,
#                                       CH265Assembler, CAudioAssembler, CSDP, CRTSPRequester,
#                                       CRTPOverRTSPReceiver, CAudioInReceiver, HttpChunkDecoder,
#                                       H264SpsProbe, H265SpsProbe, Mpeg4VolProbe,
#                                       ProfileReader,
#                                       CPictureEx, MediaFileProbe, CMediaSubtitle,
#                                       FisheyeOptionBlock, or "all" (default)
#   fuzz/run.sh seeds                   rewrites the recording seeds with the fixture writer
#
# New inputs go to build/fuzz/corpus/<target> (the committed seeds in fuzz/corpus/<target> are
# read, never written); crashes land in build/fuzz/crashes/<target>.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build/fuzz"
target=${1:-all}
seconds=${2:-90}
all="RecordingFile RecordingSet StreamFrameHeader CServerPushClient NvrReplyParsers CMJPEGAssembler CMPEG4Assembler COverHttpReceiver CH264Assembler CH265Assembler CAudioAssembler CSDP CRTSPRequester CRTPOverRTSPReceiver CAudioInReceiver HttpChunkDecoder H264SpsProbe H265SpsProbe Mpeg4VolProbe ProfileReader CPictureEx MediaFileProbe CMediaSubtitle FisheyeOptionBlock"

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE= \
    -DTARV_SANITIZE=none -DTARV_BUILD_TESTS=ON -DTARV_BUILD_FUZZ=ON \
    -DCMAKE_PROJECT_INCLUDE="$root/fuzz/Include.cmake" \
    -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -g -O1" \
    -DCMAKE_SHARED_LINKER_FLAGS=-shared-libsan >/dev/null

if [ "$target" = seeds ]; then
    cmake --build "$build" -j3 --target make_seeds
    "$build/fuzz/make_seeds" "$root/fuzz/corpus"
    exit 0
fi
[ "$target" = all ] && targets=$all || targets=$target
for t in $targets; do
    cmake --build "$build" -j3 --target "${t}_fuzz"
done
for t in $targets; do
    mkdir -p "$build/corpus/$t" "$build/crashes/$t" "$root/fuzz/corpus/$t"
    echo "== $t for ${seconds}s"
    QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1:verify_asan_link_order=0 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout=5 -rss_limit_mb=2048 \
        -max_len=65536 -artifact_prefix="$build/crashes/$t/" \
        "$build/corpus/$t" "$root/fuzz/corpus/$t" || echo "== $t stopped with a finding"
done
