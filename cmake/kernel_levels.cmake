# The processor levels that have kernels of their own, in the order of the
# library's table of levels (src/kernels/variants.cpp), and the flags each
# level's code is built with: exactly the instruction sets its selection
# check guarantees, a VNNI level's being those of the level it extends plus
# its VNNI. The library builds src/kernels/kernels_<level>.cpp with them,
# and the multiply-add probes (services/madd_probe.cmake) one probe object a
# level.
set(HALVO_KERNEL_LEVELS baseline avx2 avx_vnni x86_64_v4 avx512_vnni)
set(HALVO_KERNEL_FLAGS_baseline "")
set(HALVO_KERNEL_FLAGS_avx2 -mavx2)
set(HALVO_KERNEL_FLAGS_avx_vnni -mavx2 -mavxvnni)
set(HALVO_KERNEL_FLAGS_x86_64_v4 -march=x86-64-v4)
set(HALVO_KERNEL_FLAGS_avx512_vnni -march=x86-64-v4 -mavx512vnni)
