# lld links the many test programs in a fraction of the default linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld NORVANE_HAVE_LLD)
if(NORVANE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()
