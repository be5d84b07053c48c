# SPDX-License-Identifier: GPL-3.0-or-later
# Shared by the mingw-w64 toolchain files; they set TARVO_MINGW_ARCH first.
# Debian's -posix compilers are the ones whose libstdc++ has std::thread and std::mutex.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${TARVO_MINGW_ARCH})

set(TARVO_MINGW_TRIPLE ${TARVO_MINGW_ARCH}-w64-mingw32)
set(CMAKE_C_COMPILER ${TARVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${TARVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${TARVO_MINGW_TRIPLE}-windres)

# The header-only libraries the tool uses (nlohmann-json, CLI11) are the build
# machine's Debian packages, the same for every target. They are offered through
# a prefix of their own, so that /usr/include itself (glibc's headers) never
# reaches the Windows compiler.
set(TARVO_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
foreach(entry include/nlohmann include/CLI share/cmake/nlohmann_json share/cmake/CLI11)
  if(EXISTS /usr/${entry} AND NOT EXISTS ${TARVO_HOST_HEADERS}/${entry})
    get_filename_component(parent ${TARVO_HOST_HEADERS}/${entry} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK /usr/${entry} ${TARVO_HOST_HEADERS}/${entry} SYMBOLIC)
  endif()
endforeach()

# Libraries and packages of the target only; programs of the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${TARVO_MINGW_TRIPLE} ${TARVO_HOST_HEADERS})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# One self-contained .exe: no libgcc, libstdc++ or winpthread DLLs to ship.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
