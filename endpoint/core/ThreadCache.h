#pragma once

// jemalloc keeps a cache of freed blocks in each thread and a thread flushes it only when it
// allocates again, so what a thread cached before it went idle stays resident while it sleeps,
// in each of the agent's threads. Without jemalloc both calls do nothing.
namespace ThreadCache {

// Gives the calling thread's cached blocks back to the allocator.
void Release();

// For a thread about to block: releases its cache unless it did so less than a second ago, so
// a thread that goes idle holds no cache while a busy one that blocks often is not slowed.
void ReleaseBeforeBlocking();

}  // namespace ThreadCache
