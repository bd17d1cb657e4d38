// Allocation faults for the rows of the module's failure tables that only an
// exhausted heap reaches: the allocation of one operation record (malloc or
// calloc), a nothrow operator new (the container's creation) and the first
// throwing operator new after one (its first node). A test program that
// links allocation_faults.cpp gets replacements that fail exactly the armed
// allocation, once, and otherwise behave as the system allocator.
#pragma once

namespace fault {
extern bool fail_row_malloc;         // next allocation of one operation record
extern bool fail_nothrow_new;        // next nothrow operator new
extern bool fail_new_after_nothrow;  // first throwing new after a nothrow new
extern bool nothrow_seen;
}  // namespace fault

// Whether the armed faults take effect in this run: the sanitizer build and
// valgrind bring allocators of their own, and the tests that need a fault
// are skipped there.
bool row_malloc_faults_work();
bool nothrow_new_faults_work();
bool new_after_nothrow_faults_work();
