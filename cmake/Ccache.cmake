# ccache keeps its cache in the user's default cache folder; a second build of unchanged code takes
# seconds. Paths under the source root are made relative, in the compiler's arguments (base_dir)
# and in the objects' debug information and __FILE__ (prefix maps), so that a clone in another
# folder, CI's for one, finds the objects of this one. base_dir is given here, not left to the
# user's ccache.conf.
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(_launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR} ${CCACHE_PROGRAM})
  set(CMAKE_C_COMPILER_LAUNCHER ${_launcher})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${_launcher})
endif()
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.)
