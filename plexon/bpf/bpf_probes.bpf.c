/* The event probe object: the maps, the settings and the programs of every class. The classes
 * live in their own sources but build as one unit, since the object linker of this libbpf
 * cannot merge the weak kernel functions that each would declare. */
#include "common.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";

#include "process.bpf.c"
#include "file.bpf.c"
#include "network.bpf.c"
