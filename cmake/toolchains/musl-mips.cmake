# 32-bit big-endian MIPS, soft float, with musl (OpenWrt's mips_24kc
# targets: MIPS32 release 2); tests run under qemu-user.
set(CMAKE_SYSTEM_PROCESSOR mips)
set(APPLIANCE_MUSL_TRIPLE mips-linux-musleabi)
if(NOT DEFINED APPLIANCE_MUSL_CPU)
  set(APPLIANCE_MUSL_CPU "-mcpu=mips32r2")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-mips-static)
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
