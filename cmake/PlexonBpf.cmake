# BPF objects: each unit compiled by clang for the BPF target with BTF (CO-RE), the units linked
# into one object by bpftool, and the object embedded in a generated skeleton header.
# Kernel types come from the build machine's BTF, dumped once per build folder.
include(NorvaneBpfCompile)

set(NORVANE_BPF_GEN ${CMAKE_BINARY_DIR}/bpf-gen)
norvane_bpf_vmlinux(${NORVANE_BPF_GEN})

# norvane_bpf_skeleton(<name> SOURCES <unit.bpf.c>... INCLUDES <dir>...): builds <name>.skel.h in
# ${NORVANE_BPF_GEN} and the target <name>_skel; <name> is also the skeleton's name.
function(norvane_bpf_skeleton name)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDES" ${ARGN})
  norvane_bpf_compile(_objs GEN ${NORVANE_BPF_GEN} PREFIX ${name} ARCH ${NORVANE_BPF_ARCH}
    SOURCES ${ARG_SOURCES} INCLUDES ${ARG_INCLUDES})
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
