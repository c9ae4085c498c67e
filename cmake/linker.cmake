# The linker: LLVM's lld (package lld-16) links the test binaries, each carrying
# the sanitizer runtimes and the controller library, in about half the time GNU ld
# takes. Without it (or with -DQH_LLD=OFF) the compiler's default linker is used.
option(QH_LLD "Link with lld when it is installed" ON)
if(QH_LLD)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld-16" QH_HAVE_LLD_16)
  if(QH_HAVE_LLD_16)
    add_link_options(-fuse-ld=lld-16)
  else()
    check_linker_flag(CXX "-fuse-ld=lld" QH_HAVE_LLD)
    if(QH_HAVE_LLD)
      add_link_options(-fuse-ld=lld)
    endif()
  endif()
endif()
