/* The unit that owns the maps and the settings of the event probe object. */
#define PLEXON_BPF_DEFINE
#include "common.h"

char LICENSE[] SEC("license") = "Dual BSD/GPL";
