# Cross build for 32-bit ARM (Debian armhf) with Debian's cross toolchain and the :armhf
# libraries installed through multiarch (`scripts/setup --armhf`). Test programs run under
# qemu-user, which needs no binfmt registration:
#   cmake -S . -B build/armhf -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

# libpq-dev is not multi-arch: its armhf headers lie unpacked under this folder.
set(TAVELO_ARMHF_SYSROOT /opt/tavelo-armhf CACHE PATH "Unpacked armhf packages (scripts/setup --armhf)")
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "")
set(ENV{PKG_CONFIG_PATH} "${TAVELO_ARMHF_SYSROOT}/libpq/lib/pkgconfig")
# Every library is a system one (libpq's folder only links to libpq5:armhf's), so binaries
# carry no RUNPATH, in the build tree (qemu finds them through multiarch) or the package.
set(CMAKE_SKIP_RPATH ON)

find_program(TAVELO_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
# The armhf loader and libraries are installed through multiarch, so qemu needs no -L
# prefix (with one, qemu-user 7.2 crashes forked children).
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVELO_QEMU_ARM})
