#!/bin/sh
# The Python package's tests, always with Debian's /usr/bin/python3: the
# interpreter that python3-pybind11, python3-numpy and python3-pytest belong
# to (a python3 found first on PATH may see none of them).
#
#   python/run_tests.sh [BUILD_DIR [ASAN_DIR]]
#
#   release    builds the module, the library and the halvo program in
#              BUILD_DIR (build/test-python by default) and runs every test
#              on the package in BUILD_DIR/python, against the library and
#              the program of the same build
#   asan       builds the module in ASAN_DIR (BUILD_DIR-asan by default) with
#              ASan and UBSan and runs every test again, with the ASan runtime
#              preloaded into the uninstrumented interpreter; Python's own
#              allocations are never freed at exit, so leaks are not checked
#   package    pip install --no-build-isolation into a new venv made with
#              --system-site-packages, the tests on the installed package, and
#              python3 -m build --wheel --no-isolation, whose wheel must hold
#              the package alone; no package index is used
#
# A build directory that does not exist yet is configured here (Release, or
# RelWithDebInfo with the sanitizers); an existing one, such as the test
# command's release and asan builds, keeps its configuration and gains
# HALVO_BUILD_PYTHON. Jobs: JOBS, or one per processor this process may use.
# Each test has HALVO_PYTHON_TEST_TIMEOUT seconds (60 by default; four
# times that under ASan).
set -eu
cd "$(dirname "$0")/.."
python=/usr/bin/python3
build=${1:-build/test-python}
asan=${2:-$build-asan}
jobs=${JOBS:-$(nproc)}
# A few times the slowest test's time.
timeout=${HALVO_PYTHON_TEST_TIMEOUT:-60}
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# pytest PYTHON SECONDS: the tests, with neither a cache nor bytecode in the
# tree; the reason of every skipped test is printed. A test that runs past
# SECONDS fails, named (pytest-timeout, by SIGALRM).
pytest() {
  PYTHONDONTWRITEBYTECODE=1 HALVO_BUILD_DIR=$build "$1" -m pytest -q -rs -p no:cacheprovider \
    --timeout="$2" python/tests
}

# configure DIR CMAKE-ARGS...: the arguments apply to a new directory only.
configure() {
  dir=$1
  shift
  [ -f "$dir/CMakeCache.txt" ] && set --
  cmake -S . -B "$dir" -G Ninja -DHALVO_WERROR=ON -DHALVO_BUILD_PYTHON=ON \
    -DPython_EXECUTABLE=$python "$@" >/dev/null
}

echo "== release: $build"
configure "$build" -DCMAKE_BUILD_TYPE=Release -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=OFF
cmake --build "$build" -j "$jobs" --target _halvo halvo halvo_tool
PYTHONPATH=$build/python pytest $python "$timeout"

echo "== asan: $asan"
configure "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVO_SANITIZE=address,undefined \
  -DHALVO_BUILD_TESTS=OFF -DHALVO_BUILD_BENCH=OFF -DHALVO_BUILD_TOOLS=OFF
grep -q '^HALVO_SANITIZE:STRING=.*address' "$asan/CMakeCache.txt" ||
  { echo "$asan is not an ASan build"; exit 1; }
cmake --build "$asan" -j "$jobs" --target _halvo
# The distributed tests run here too: their LocalClusters' worker processes
# inherit the preload, so the instrumented module evaluates in every worker;
# they take about four times as long as in the release run.
echo "asan: the distributed tests run with every worker process under ASan too"
# libstdc++ is preloaded too, since the interpreter does not link it: ASan
# must find the C++ runtime's __cxa_throw when it starts, or the module's
# first exception aborts.
PYTHONPATH=$asan/python \
  LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 pytest $python $((timeout * 4))

echo "== package"
$python -m venv --system-site-packages "$work/venv"
"$work/venv/bin/python" -m pip install -q --no-index --no-build-isolation ./python
(cd "$work" && "$work/venv/bin/python" -c \
  'import halvo, sys; sys.exit("/venv/" not in halvo.__file__)')
pytest "$work/venv/bin/python" "$timeout"
$python -m build --wheel --no-isolation --outdir "$work/dist" python >"$work/build.log" ||
  { cat "$work/build.log"; exit 1; }
$python - "$work"/dist/halvo-*.whl <<'EOF'
import sys, zipfile
names = sorted(n for n in zipfile.ZipFile(sys.argv[1]).namelist() if ".dist-info/" not in n)
expected = ["halvo/__init__.py", "halvo/_halvo.pyi", "halvo/py.typed"] + [
    f"halvo/distributed/{n}.py"
    for n in ("__init__", "__main__", "_arguments", "_batch_file", "_cli", "_models", "_progress", "_search",
              "_sizes", "_verify", "_workers")
]
so = [n for n in names if n.startswith("halvo/_halvo.") and n.endswith(".so")]
if len(so) != 1 or sorted(set(names) - set(so)) != sorted(expected):
    sys.exit(f"unexpected wheel contents: {names}")
print("wheel:", sys.argv[1].rsplit("/", 1)[1], names)
EOF
rm -rf python/_skbuild python/halvo.egg-info
echo "python: all passed"
