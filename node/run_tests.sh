#!/bin/sh
# The Node.js package's tests (node --test), on the addon of a build of the
# project, under ASan, and installed with npm as a user would, offline.
#
#   node/run_tests.sh [BUILD_DIR [ASAN_DIR]]
#
#   release    builds the addon, the halvo program and the C library's
#              digests in BUILD_DIR (build/test-node by default) and runs
#              every test on the package in BUILD_DIR/node, against the
#              program and the library of the same build
#   asan       builds them in ASAN_DIR (BUILD_DIR-asan by default) with ASan
#              and UBSan and runs every test again, with the ASan runtime
#              preloaded into the uninstrumented node; node's own allocations
#              are not all freed at exit, so leaks are not checked
#   package    npm install of ./node into a new project, and npm pack and an
#              install of the tarball into another, both offline; the tests
#              run on each installed package
#
# A build directory that does not exist yet is configured here (Release, or
# RelWithDebInfo with the sanitizers); an existing one, such as the test
# command's release and asan builds, keeps its configuration and gains
# HALVO_BUILD_NODE. Jobs: JOBS, or one per processor this process may use.
# Each test file has HALVO_NODE_TEST_TIMEOUT_MS (30000 by default).
set -eu
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/test-node}
asan=${2:-$build-asan}
jobs=${JOBS:-$(nproc)}
# Per test file: a few times the slowest file's time under ASan.
timeout_ms=${HALVO_NODE_TEST_TIMEOUT_MS:-30000}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"; rm -rf "$root/node/project"' EXIT

# run_tests PACKAGE_DIR BUILD_DIR [NODE_ARGS...]: the tests on the package,
# with the program and the C library's digests of the build. A test file
# that runs past $timeout_ms fails; the second reporter names the tests it
# was running then.
run_tests() {
  package=$1
  dir=$2
  shift 2
  HALVO_NODE_PACKAGE=$package HALVO_TOOL=$dir/tools/halvo HALVO_C_DIGESTS=$dir/node/node_c_digests \
    node --expose-gc "$@" --test --test-timeout="$timeout_ms" \
    --test-reporter=tap --test-reporter-destination=stdout \
    --test-reporter="$root/node/test/timeout_reporter.mjs" --test-reporter-destination=stderr \
    "$root"/node/test/*.test.js
}

# configure DIR CMAKE-ARGS...: the arguments apply to a new directory only.
configure() {
  dir=$1
  shift
  [ -f "$dir/CMakeCache.txt" ] && set --
  cmake -S . -B "$dir" -G Ninja -DHALVO_WERROR=ON -DHALVO_BUILD_NODE=ON "$@" >/dev/null
}

targets="halvo_node halvo_tool node_c_digests"

echo "== release: $build"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_BENCH=OFF
# shellcheck disable=SC2086
cmake --build "$build" -j "$jobs" --target $targets
run_tests "$build/node" "$build"

echo "== asan: $asan"
configure "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_SANITIZE=address,undefined \
  -DHALVO_BUILD_BENCH=OFF
grep -q '^HALVO_SANITIZE:STRING=.*address' "$asan/CMakeCache.txt" ||
  { echo "$asan is not an ASan build"; exit 1; }
# shellcheck disable=SC2086
cmake --build "$asan" -j "$jobs" --target $targets
# libstdc++ is preloaded too, so that ASan finds the C++ runtime's
# __cxa_throw when it starts, before node's own copy is bound.
LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 run_tests "$asan/node" "$asan"

echo "== package"
npm_offline() {
  npm --offline --no-audit --no-fund --loglevel=error "$@"
}
mkdir "$work/linked" "$work/packed"
(cd "$work/linked" && npm_offline init -y >/dev/null && npm_offline install "$root/node")
run_tests "$work/linked/node_modules/halvo" "$build"
npm_offline pack "$root/node" --pack-destination "$work" >/dev/null
tarball=$(ls "$work"/halvo-*.tgz)
tar -tzf "$tarball" | sed -n 's|^package/||p' | sort >"$work/contents"
grep -qx 'project/services/search.cpp' "$work/contents" && grep -qx 'src/binding.cpp' "$work/contents" &&
  ! grep -q '^test/\|^build/\|\.hlvo$' "$work/contents" ||
  { echo "unexpected tarball contents:"; cat "$work/contents"; exit 1; }
[ ! -e "$root/node/project" ] || { echo "npm pack left node/project behind"; exit 1; }
(cd "$work/packed" && npm_offline init -y >/dev/null && npm_offline install "$tarball")
run_tests "$work/packed/node_modules/halvo" "$build"
echo "tarball: $(basename "$tarball"), $(wc -l <"$work/contents") files"
echo "node: all passed"
