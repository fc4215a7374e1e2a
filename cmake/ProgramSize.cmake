# Recent kernels map the page cache in large folios, so nearly the whole text of the agent counts
# as resident once it runs: the plain build keeps it small. The instrumented builds are left as
# they are.
include(CheckLinkerFlag)
set(_norvane_plain TRUE)
if(NORVANE_SANITIZE OR NORVANE_TSAN)
  set(_norvane_plain FALSE)
endif()
if(_norvane_plain)
  # Functions and data in sections of their own, so that the agent's link drops what it never
  # reaches.
  add_compile_options(-ffunction-sections -fdata-sections)
  # lld 14 packs relative relocations but cannot mark the program as needing glibc's support
  # for them, which glibc then refuses; GNU ld can.
  check_linker_flag(CXX "-fuse-ld=bfd;-Wl,-z,pack-relative-relocs" NORVANE_HAVE_PACKED_RELOCS)
endif()

# Code that runs once per policy, command or management request, compiled for size.
function(norvane_size_optimized)
  if(NOT _norvane_plain)
    return()
  endif()
  foreach(_target ${ARGN})
    target_compile_options(${_target} PRIVATE $<$<CONFIG:RelWithDebInfo,Release>:-Os>)
  endforeach()
endfunction()

# The agent's own link: unreached sections dropped, relative relocations packed.
function(norvane_lean_program target)
  if(NOT _norvane_plain)
    return()
  endif()
  target_link_options(${target} PRIVATE -Wl,--gc-sections)
  if(NORVANE_HAVE_PACKED_RELOCS)
    target_link_options(${target} PRIVATE -fuse-ld=bfd -Wl,-z,pack-relative-relocs)
  endif()
endfunction()
