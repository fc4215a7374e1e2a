#include "plexon_impl.h"

#include <errno.h>

/* The kernel side of this back end is not part of this build: refuse to open rather than run
 * a queue that would never see an event. */
int be_kprobe_open(struct plexon_queue *q)
{
	(void)q;
	errno = ENOTSUP;
	return -1;
}
