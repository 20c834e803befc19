# Cross build for the NAS (ARM64 Linux) on a Debian x86-64 host with the arm64 architecture added:
# the aarch64-linux-gnu cross compilers, the arm64 libraries and .pc files of Debian's multiarch
# folders, and qemu-user to run built programs (test discovery, the tests themselves).
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The arm64 libraries and headers are Debian's multiarch ones (/usr/lib/aarch64-linux-gnu), found
# through CMAKE_LIBRARY_ARCHITECTURE; the cross compilers bring their own C and C++ runtime.

# pkg-config must see the arm64 .pc files only, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Built programs run under the user-mode emulator, which finds the arm64 loader and libraries
# through multiarch (/lib/ld-linux-aarch64.so.1). "-L /" keeps it there: with the cross sysroot
# as prefix (-L /usr/aarch64-linux-gnu, or an /etc/qemu-binfmt link to it) its loader meets the
# multiarch libraries, and threaded programs then hang.
# Only the tests need it (tests/CMakeLists.txt insists then).
find_program(TARNWELL_QEMU_AARCH64 qemu-aarch64)
if(TARNWELL_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TARNWELL_QEMU_AARCH64} -L /)
endif()
