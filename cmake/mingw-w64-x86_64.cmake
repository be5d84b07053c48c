# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds for Windows (x86_64) with Debian's mingw-w64 compilers
# (g++-mingw-w64-x86-64-posix), statically linked:
#   cmake -S . -B build/windows/x86_64 --toolchain cmake/mingw-w64-x86_64.cmake -DTARVO_BUILD_GUI=OFF
set(TARVO_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
