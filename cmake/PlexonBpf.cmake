# BPF objects: each unit compiled by clang for the BPF target with BTF (CO-RE), the units linked
# into one object by bpftool, and the object embedded in a generated skeleton header.
# Kernel types come from the build machine's BTF, dumped once per build folder.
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
set(NORVANE_BPF_GEN ${CMAKE_BINARY_DIR}/bpf-gen)
add_custom_command(OUTPUT ${NORVANE_BPF_GEN}/vmlinux.h
  COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVANE_BPF_GEN}
  COMMAND sh -c "'${NORVANE_BPFTOOL}' btf dump file '${NORVANE_VMLINUX_BTF}' format c > vmlinux.h.tmp && mv vmlinux.h.tmp vmlinux.h"
  WORKING_DIRECTORY ${NORVANE_BPF_GEN}
  COMMENT "Kernel types from ${NORVANE_VMLINUX_BTF}"
  VERBATIM)

# norvane_bpf_skeleton(<name> SOURCES <unit.bpf.c>... INCLUDES <dir>...): builds <name>.skel.h in
# ${NORVANE_BPF_GEN} and the target <name>_skel; <name> is also the skeleton's name.
function(norvane_bpf_skeleton name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  set(_objs)
  set(_incs -I${NORVANE_BPF_GEN})
  foreach(_inc ${ARG_INCLUDES})
    list(APPEND _incs -I${_inc})
  endforeach()
  foreach(_src ${ARG_SOURCES})
    get_filename_component(_abs ${_src} ABSOLUTE)
    get_filename_component(_base ${_src} NAME_WE)
    set(_obj ${NORVANE_BPF_GEN}/${name}.${_base}.o)
    add_custom_command(OUTPUT ${_obj}
      COMMAND ${NORVANE_BPF_CLANG} -g -O2 -target bpf -mcpu=v3 -D__TARGET_ARCH_${NORVANE_BPF_ARCH}
              -Wall -Werror ${_incs} -MD -MF ${_obj}.d -c ${_abs} -o ${_obj}
      DEPENDS ${_abs} ${NORVANE_BPF_GEN}/vmlinux.h
      DEPFILE ${_obj}.d
      COMMENT "BPF ${_src}"
      VERBATIM)
    list(APPEND _objs ${_obj})
  endforeach()
  set(_linked ${NORVANE_BPF_GEN}/${name}.o)
  set(_skel ${NORVANE_BPF_GEN}/${name}.skel.h)
  add_custom_command(OUTPUT ${_linked}
    COMMAND ${NORVANE_BPFTOOL} gen object ${_linked} ${_objs}
    DEPENDS ${_objs}
    COMMENT "BPF object ${name}"
    VERBATIM)
  add_custom_command(OUTPUT ${_skel}
    COMMAND sh -c "'${NORVANE_BPFTOOL}' gen skeleton '${_linked}' name ${name} > '${_skel}.tmp' && mv '${_skel}.tmp' '${_skel}'"
    DEPENDS ${_linked}
    COMMENT "BPF skeleton ${name}"
    VERBATIM)
  add_custom_target(${name}_skel DEPENDS ${_skel})
endfunction()
