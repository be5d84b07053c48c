# SPDX-License-Identifier: GPL-3.0-or-later
# Cross-builds for Windows (i686) with Debian's mingw-w64 compilers
# (g++-mingw-w64-i686-posix), statically linked:
#   cmake -S . -B build/windows/i686 --toolchain cmake/mingw-w64-i686.cmake -DTARVO_BUILD_GUI=OFF
set(TARVO_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)
