#!/bin/sh
# Installs the built library into a temporary prefix, then builds and runs
# the consumer against it through pkg-config and through find_package.
set -eu
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name 'libhalvo.so.1' | head -n1)")
test -L "$libdir/libhalvo.so"
test -L "$libdir/libhalvo.so.1"
readelf -d "$libdir/libhalvo.so.1" | grep -q 'SONAME.*libhalvo.so.1'

export PKG_CONFIG_PATH="$libdir/pkgconfig"
cc -std=c99 -Wall -Wextra -Wpedantic -Werror "$here/consumer.c" -o "$work/consumer-pc" \
  $(pkg-config --cflags --libs halvo)
LD_LIBRARY_PATH="$libdir" "$work/consumer-pc" "$work/a.hlvo"

cmake -S "$here" -B "$work/build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/build" >/dev/null
LD_LIBRARY_PATH="$libdir" "$work/build/consumer" "$work/b.hlvo"
