#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <sys/socket.h>

#include "plexon_impl.h"

// Any table text parses or fails cleanly; every kept line has an inode and a family.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (int family : {AF_INET, AF_INET6}) {
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f == nullptr)
      return 0;
    plexon_tree tree{nullptr};
    sproc_net_tcp_parse(f, family, &tree);
    fclose(f);
    for (plexon_tree_link *l = tree_min(&tree); l != nullptr; l = tree_next(l)) {
      scraped_tcp *t = PLEXON_CONTAINER_OF(l, scraped_tcp, link);
      if (t->inode == 0 || t->local.af != static_cast<uint32_t>(family))
        abort();
    }
    sproc_tcp_tree_free(&tree);
  }
  return 0;
}
