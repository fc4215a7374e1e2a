// A host agent keeps few threads busy at once: a few arenas hold less idle memory than one per
// core, and a background thread returns freed pages within about a second instead of never.
// They are returned outright, not first lazily: a lazily freed page still counts as resident
// until the kernel reclaims it or a second decay ends.
// Thread caches keep few slots: an idle thread never flushes its cache, so what start-up or a
// short burst left in it stays resident in each of the agent's threads (about 3 MB over 54
// threads with 64 slots). Objects up to 8 KiB stay cached: with 1 KiB the enrichment thread's
// documents and tables went to the arena each time and the road lost 10-15 % of its rate.
// Heap profiling is built in but off until SIGUSR1 switches it on; samples every 128 KiB. The
// dump files' names are given by the service under its state folder at each dump.
extern const char* malloc_conf;
const char* malloc_conf =
    "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,"
    "tcache_max:8192,tcache_nslots_small_max:16,"
    "prof:true,prof_active:false,lg_prof_sample:17,prof_prefix:/opt/Norvane/Zivededi/state/heap_info";
