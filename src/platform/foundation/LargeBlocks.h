#pragma once
// Where the allocator puts blocks of megabytes (decoded pictures, packets of large key frames, converted images).
//
// glibc raises its mapping threshold to the size of the largest block freed, after which such blocks are carved from
// the per-thread heaps and stay there once freed: a 4K film kept tens of megabytes it no longer used. So the process
// keeps every block of 1 MiB or more in a mapping of its own, given back when freed. A pipeline that allocates each
// picture afresh at a picture rate (the system player's) pays for that with a fresh mapping per picture, faulted in
// page by page: more than its decoding cost. While such a pipeline runs, pictures come from the heaps, where freed
// ones are reused; once the last one ends, the threshold is back and what is free goes back to the system.
namespace platform {

// At start, before any thread allocates.
void keepLargeBlocksInMappings();

// Counted: while at least one picture stream holds, blocks up to the allocator's largest threshold (32 MiB, a 4K
// picture of 10 bits) come from the heaps.
void holdPicturesInHeaps();
void releasePicturesInHeaps();

} // namespace platform
