// A seam in the platform's indexed container for tests of the pending row
// store's callers: lookups can be made to miss from a chosen call on, as if
// the row had gone between a handler's copy-out and its write-back, the one
// way the store's copy-in fails after a lookup or an insertion succeeded.
//
// Only test programs linked with -Wl,--wrap=indxobj_find (and this file) have
// the seam; there every lookup of the store goes through it to the real
// container, unless made to miss.
#ifndef IMAGECHECKMIB_TESTS_FAILING_CONTAINER_H
#define IMAGECHECKMIB_TESTS_FAILING_CONTAINER_H

namespace fake {

// From the n-th lookup after this call on (1: the next one), every lookup
// finds nothing; 0 lets every lookup through again.
void miss_lookups_from(int n);

// Lookups made since the last miss_lookups_from().
int lookups_seen();

}  // namespace fake

#endif
