# Toolchain of the device build: 32-bit x86 Linux, where the agent and the
# MIB module run (4-byte long and OID arcs, 40-byte object rows). Builds the
# module and the platform libraries with all their unit tests from the same
# sources as the host build, and nothing that runs beside the agent
# (imagecheckd, the tools, benchmarks, fuzz targets).
#
#   cmake -S . -B build-i386 -DCMAKE_TOOLCHAIN_FILE=cmake/i386-device.cmake \
#         -DIMGCHK_NET_SNMP_ROOT=<folder with Debian's libsnmp-dev:i386 unpacked>
#
# scripts/setup-i386.sh does both: it unpacks the i386 Net-SNMP headers into
# the build folder and configures and builds with this file.
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_C_COMPILER gcc)
set(CMAKE_CXX_COMPILER g++)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-m32")
# Libraries and CMake packages of the i386 multiarch folders only: the
# host's x86_64 GoogleTest and Net-SNMP must not be picked up.
set(CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu/cmake /lib/x86_64-linux-gnu)
set(FIND_LIBRARY_USE_LIB32_PATHS ON)
set(FIND_LIBRARY_USE_LIB64_PATHS OFF)

set(IMGCHK_DEVICE_BUILD ON CACHE BOOL "Build only what runs in the device's agent" FORCE)
# GoogleTest is built from Debian's source package, for this target.
set(IMGCHK_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources, built in this tree")
