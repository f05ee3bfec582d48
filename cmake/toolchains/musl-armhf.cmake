# 32-bit ARM, hard float, with musl (OpenWrt's arm_cortex-a7_neon-vfpv4
# targets); tests run under qemu-user.  zig's default CPU for the triple is
# newer than an appliance's: name the router's core (zig's spelling,
# e.g. cortex_a7, cortex_a9, cortex_a15) in APPLIANCE_MUSL_CPU.
set(CMAKE_SYSTEM_PROCESSOR arm)
set(APPLIANCE_MUSL_TRIPLE arm-linux-musleabihf)
# Thumb-2, as Debian's armhf and most ARM firmware build: a quarter smaller
# than ARM code.  Cores before ARMv7 (arm1176jzf_s) have Thumb-1 alone: set
# APPLIANCE_MUSL_THUMB=OFF for them.
if(NOT DEFINED APPLIANCE_MUSL_THUMB OR APPLIANCE_MUSL_THUMB)
  set(APPLIANCE_MUSL_CODE_TRIPLE thumb-linux-musleabihf)
endif()
if(NOT DEFINED APPLIANCE_MUSL_CPU)
  set(APPLIANCE_MUSL_CPU "-mcpu=cortex_a7")
endif()
set(APPLIANCE_MUSL_LIBGCC arm-linux-gnueabihf-gcc)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
