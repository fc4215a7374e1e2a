# What every BPF build of the tree shares: the tools, the target architecture and the kernel BTF
# the types come from.
find_program(NORVANE_BPF_CLANG NAMES clang-14 clang REQUIRED)
find_program(NORVANE_BPFTOOL bpftool PATHS /usr/sbin /sbin REQUIRED)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  set(NORVANE_BPF_ARCH x86)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
  set(NORVANE_BPF_ARCH arm64)
else()
  message(FATAL_ERROR "no BPF target architecture for ${CMAKE_SYSTEM_PROCESSOR}")
endif()
set(NORVANE_VMLINUX_BTF /sys/kernel/btf/vmlinux CACHE FILEPATH "Kernel BTF the BPF types come from")

# norvane_bpf_compile(<out var> GEN <folder with vmlinux.h> PREFIX <name> ARCH <arch>
#                     SOURCES <unit.bpf.c>... INCLUDES <dir>...): one BPF object per unit, compiled
# by clang for the BPF target with BTF (CO-RE); their paths go into <out var>.
function(norvane_bpf_compile out)
  cmake_parse_arguments(ARG "" "GEN;PREFIX;ARCH" "SOURCES;INCLUDES" ${ARGN})
  set(_objs)
  set(_incs -I${ARG_GEN})
  foreach(_inc ${ARG_INCLUDES})
    list(APPEND _incs -I${_inc})
  endforeach()
  foreach(_src ${ARG_SOURCES})
    get_filename_component(_abs ${_src} ABSOLUTE)
    get_filename_component(_base ${_src} NAME_WE)
    set(_obj ${ARG_GEN}/${ARG_PREFIX}.${_base}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${NORVANE_BPF_CLANG} -g -O2 -target bpf -mcpu=v3 -D__TARGET_ARCH_${ARG_ARCH}
              -Wall -Werror ${_incs} -MD -MF ${_obj}.d -c ${_abs} -o ${_obj}
      DEPENDS ${_abs} ${ARG_GEN}/vmlinux.h
      DEPFILE ${_obj}.d
      COMMENT "BPF ${_src}"
      VERBATIM)
    list(APPEND _objs ${_obj})
  endforeach()
  set(${out} ${_objs} PARENT_SCOPE)
endfunction()

# norvane_bpf_vmlinux(<folder>): the rule that dumps the kernel types of NORVANE_VMLINUX_BTF into
# <folder>/vmlinux.h; once per folder of the build.
function(norvane_bpf_vmlinux gen)
  add_custom_command(OUTPUT ${gen}/vmlinux.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND sh -c "'${NORVANE_BPFTOOL}' btf dump file '${NORVANE_VMLINUX_BTF}' format c > vmlinux.h.tmp && mv vmlinux.h.tmp vmlinux.h"
    WORKING_DIRECTORY ${gen}
    COMMENT "Kernel types from ${NORVANE_VMLINUX_BTF}"
    VERBATIM)
endfunction()
