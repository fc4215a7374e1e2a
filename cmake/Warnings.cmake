# Warnings are errors for our own code only; generated code and foreign headers link norvane_relaxed instead.
add_library(norvane_warnings INTERFACE)
target_compile_options(norvane_warnings INTERFACE
  -Wall -Wextra -Wshadow -Wformat=2 -Wno-format-nonliteral -Wimplicit-fallthrough -Wundef -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
  $<$<COMPILE_LANGUAGE:C>:-Wstrict-prototypes -Wmissing-prototypes>)

add_library(norvane_relaxed INTERFACE)
target_compile_options(norvane_relaxed INTERFACE -w)

# GCC 12 at -O3 reports overflows, overreads, overlaps and out-of-bounds copies inside libstdc++'s
# vector and string code that cannot happen (it loses the sizes it has just checked); the
# optimised build keeps its other warnings as errors.
target_compile_options(norvane_warnings INTERFACE
  "$<$<AND:$<COMPILE_LANG_AND_ID:CXX,GNU>,$<CONFIG:Release>>:-Wno-restrict;-Wno-stringop-overflow;-Wno-array-bounds;-Wno-stringop-overread>")
