# x86_64 with musl (zig's x86_64-linux-musl); baseline x86-64.
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(APPLIANCE_MUSL_TRIPLE x86_64-linux-musl)
set(APPLIANCE_MUSL_CPU "-mcpu=x86_64")
include(${CMAKE_CURRENT_LIST_DIR}/musl.cmake)
