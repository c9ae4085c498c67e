# The linker: LLVM's lld (package lld-16) links the test binaries, each carrying
# the sanitizer runtimes and the controller library, in about half the time GNU ld
# takes. Without it (or with -DQH_LLD=OFF) the compiler's default linker is used.
option(QH_LLD "Link with lld when it is installed" ON)
set(QH_LINKER_OPTION)
include(CheckLinkerFlag)
if(QH_LLD)
  check_linker_flag(CXX "-fuse-ld=lld-16" QH_HAVE_LLD_16)
  if(QH_HAVE_LLD_16)
    set(QH_LINKER_OPTION -fuse-ld=lld-16)
  else()
    check_linker_flag(CXX "-fuse-ld=lld" QH_HAVE_LLD)
    if(QH_HAVE_LLD)
      set(QH_LINKER_OPTION -fuse-ld=lld)
    endif()
  endif()
endif()

# Size on disk: every test binary carries the sanitizer runtimes and the libraries
# it links, about 160 MB each with plain debug sections and one relocation record
# per pointer. Compressed debug sections (gdb and the sanitizers' symbolizer read
# them) and packed relative relocations (glibc 2.36 and later) take the test build
# from about 25 GB to about 15 GB, so that it fits beside a second checkout.
if(QH_LINKER_OPTION)
  add_link_options(${QH_LINKER_OPTION})
endif()
include(CheckCXXSourceRuns)
set(CMAKE_REQUIRED_LINK_OPTIONS ${QH_LINKER_OPTION})
check_linker_flag(CXX "-Wl,--compress-debug-sections=zlib" QH_HAVE_COMPRESSED_DEBUG)
if(QH_HAVE_COMPRESSED_DEBUG)
  add_link_options(-Wl,--compress-debug-sections=zlib)
endif()
# Packed relocations need the dynamic loader to apply them: the check runs a program.
set(CMAKE_REQUIRED_LINK_OPTIONS ${QH_LINKER_OPTION} -Wl,-z,pack-relative-relocs)
check_cxx_source_runs("static int v; int *p = &v; int main() { return p == &v ? 0 : 1; }" QH_HAVE_PACKED_RELOCS)
unset(CMAKE_REQUIRED_LINK_OPTIONS)
if(QH_HAVE_PACKED_RELOCS)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()
