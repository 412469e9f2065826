#!/bin/sh
# Fails if the shared library runs instructions beyond the x86-64 baseline
# outside the kernels of the levels that are chosen only on processors
# having them: no VEX or EVEX encoding outside functions named for avx2,
# avx_vnni, x86_64_v4 or avx512_vnni, no zmm register outside those named for
# the two AVX-512 levels. A template or inline helper instantiated in a
# level's file and kept by the linker for other callers would show up here
# under a baseline name; each kernels_<level>.cpp names its instantiations
# through its level's type (levels::avx2, levels::avx_vnni,
# levels::x86_64_v4, levels::avx512_vnni). The AVX2 and x86-64-v4 code
# of both kernels, matvec and the batched one, must be found, and vpdpwssd
# in both batched kernels on VNNI; its saturating form vpdpwssds, which
# gives other sums, nowhere.
set -eu
lib=$1
objdump -d --no-show-raw-insn -C "$lib" | awk '
  /^[0-9a-f]+ <.*>:$/ { fn = $0; next }
  /^ *[0-9a-f]+:\t/ {
    split($0, part, "\t")
    insn = part[2]
    split(insn, word, " ")
    op = word[1]
    # A pseudo-prefix ({vex}, {evex}) is written before the mnemonic.
    if (op ~ /^\{/) op = word[2]
    wide = insn ~ /%zmm|%k[0-7]/
    vex = (op ~ /^v/ && op !~ /^ver[rw]/) || insn ~ /%ymm/
    if (wide) {
      zmm_seen++
      if (fn !~ /x86_64_v4|avx512_vnni/ && !(fn in told)) { print "zmm outside the x86-64-v4 and avx512-vnni kernels: " fn " " insn; told[fn] = 1; bad++ }
    } else if (vex) {
      vex_seen++
      if (fn !~ /avx2|avx_vnni|x86_64_v4|avx512_vnni/ && !(fn in told)) { print "VEX outside the avx2, avx-vnni, x86-64-v4 and avx512-vnni kernels: " fn " " insn; told[fn] = 1; bad++ }
    }
    if (op ~ /^vpdpwssds/) { print "saturating vpdpwssds: " fn " " insn; bad++ }
    if (op ~ /^vpdpwssd$/ && fn ~ /batch/ && fn ~ /avx_vnni/ && insn !~ /%zmm/) dp_in_avx_vnni++
    if (op ~ /^vpdpwssd$/ && fn ~ /batch/ && fn ~ /avx512_vnni/ && insn ~ /%zmm/) dp_in_avx512_vnni++
    if (fn ~ /avx2/ && insn ~ /%ymm/) ymm_in_avx2++
    if (fn ~ /batch/ && fn ~ /avx2/ && insn ~ /%ymm/) ymm_in_batch++
    if (fn ~ /batch/ && fn ~ /x86_64_v4/ && wide) zmm_in_batch++
  }
  END {
    if (!zmm_seen) { print "no zmm instruction found: is the x86-64-v4 variant built and named?"; bad++ }
    if (!ymm_in_avx2) { print "no ymm instruction in the AVX2 variant: is it built and named?"; bad++ }
    if (!ymm_in_batch) { print "no ymm instruction in the batched AVX2 variant: is it built and named?"; bad++ }
    if (!zmm_in_batch) { print "no zmm instruction in the batched x86-64-v4 variant: is it built and named?"; bad++ }
    if (!dp_in_avx_vnni) { print "no vpdpwssd in the AVX-VNNI batched kernel: is it built and named?"; bad++ }
    if (!dp_in_avx512_vnni) { print "no 512-bit vpdpwssd in the AVX512_VNNI batched kernel: is it built and named?"; bad++ }
    if (bad) exit 1
    printf "ISA confinement OK: %d VEX/EVEX instructions (%d on zmm or opmasks), all inside the variants\n", vex_seen + zmm_seen, zmm_seen
  }'
