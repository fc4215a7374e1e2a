# Stand-alone BPF objects, installed beside the agent and loaded by path rather than embedded
# in a skeleton. Kernel types come from the build machine's BTF, dumped once per folder.
include(NorvaneBpfCompile)
set(NORVANE_BPF_OBJECTS ${CMAKE_BINARY_DIR}/eBPF)

# norvane_bpf_object(<target> OUTPUT <file name> SOURCES <unit.bpf.c>... INCLUDES <dir>...):
# builds ${NORVANE_BPF_OBJECTS}/<file name> and the target that makes it.
function(norvane_bpf_object target)
  cmake_parse_arguments(ARG "" "OUTPUT" "SOURCES;INCLUDES" ${ARGN})
  set(_gen ${CMAKE_CURRENT_BINARY_DIR}/bpf-gen)
  get_property(_have DIRECTORY PROPERTY NORVANE_BPF_OBJECT_VMLINUX)
  if(NOT _have)
    set_property(DIRECTORY PROPERTY NORVANE_BPF_OBJECT_VMLINUX TRUE)
    norvane_bpf_vmlinux(${_gen})
  endif()
  norvane_bpf_compile(_objs GEN ${_gen} PREFIX ${target} ARCH ${NORVANE_BPF_ARCH}
    SOURCES ${ARG_SOURCES} INCLUDES ${ARG_INCLUDES})
  set(_linked ${NORVANE_BPF_OBJECTS}/${ARG_OUTPUT})
  add_custom_command(OUTPUT ${_linked}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${NORVANE_BPF_OBJECTS}
    COMMAND ${NORVANE_BPFTOOL} gen object ${_linked} ${_objs}
    DEPENDS ${_objs}
    COMMENT "BPF object ${ARG_OUTPUT}"
    VERBATIM)
  add_custom_target(${target} DEPENDS ${_linked})
endfunction()
