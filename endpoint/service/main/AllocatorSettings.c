// A host agent keeps few threads busy at once: a few arenas hold less idle memory than one per
// core, and a background thread returns freed pages within about a second instead of never.
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2,background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:1000";
