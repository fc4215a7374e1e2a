# The fuzz harnesses are built in the sanitizer build: FUZZ adds the fuzzer's coverage to every
# object (the libraries are instrumented too, so that coverage guides the fuzzer through them),
# and each harness links libFuzzer from the same objects the tests use.
if(FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FUZZ=ON needs clang (CC=clang CXX=clang++)")
  endif()
  set(NORVANE_SANITIZE ON)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(NORVANE_SANITIZE)
  set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_compile_options(${_san})
  add_link_options(${_san})
endif()

option(NORVANE_TSAN "Build with ThreadSanitizer" OFF)
if(NORVANE_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
