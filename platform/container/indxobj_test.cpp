/*
 * Checks the indexed-object container through its C calls, and looks behind the control block only
 * for its magic, its result codes and the order of its elements. Tests hand the container pointers
 * to rows they own and compare the returned pointers, so a copied or wrongly chosen element shows
 * up. Two comparators, ascending and descending, share one counter of null arguments, which has to
 * be reset before it is read. The replaced allocation functions at the top let the last test make
 * the container run out of memory. Most tests keep their control block in a guard that frees the
 * container even when an assertion ends the test early.
 */
#include "indxobj.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <numeric>
#include <random>
#include <vector>

#include "indexed_container.h"

// This program replaces operator new and delete as a matched malloc/free
// pair; GCC cannot see that through gtest's inlined factories.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Allocation failure on demand: while `g_fail_allocations` is set, every
// operator new of this program fails.
namespace {
std::atomic<bool> g_fail_allocations{false};
}

// The throwing form is the one std::set's default allocator ends up in, so a failure here surfaces
// in indxobj_add as the std::bad_alloc it turns into null. A size of 0 is raised to 1 because
// malloc(0) may return null, which would be mistaken for exhausted memory.
void *operator new(std::size_t size) {
    if (g_fail_allocations.load()) throw std::bad_alloc();
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// indxobj_create allocates through this form, so failure has to come back as null and not as an
// exception; the function is noexcept, and a throw would terminate the program.
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    if (g_fail_allocations.load()) return nullptr;
    return std::malloc(size == 0 ? 1 : size);
}
// The array forms forward to the single-object ones, so the failure switch is tested in one place
// for each kind of failure.
void *operator new[](std::size_t size) { return operator new(size); }
void *operator new[](std::size_t size, const std::nothrow_t &tag) noexcept { return operator new(size, tag); }
// Each delete form ends in free because each new form takes its memory from malloc; replacing only
// some of them could pair malloc with the library's own delete.
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { std::free(p); }

namespace {

// Only `index` takes part in the ordering. `payload` is ignored by the comparators, so it can tell
// apart rows that compare equal and show whether an element was written to.
struct Row {
    uint32_t index;
    int payload;
};

// Raised by both comparators when either argument is null. It is shared by the whole program, so a
// test that reads it sets it to 0 first.
std::atomic<int> g_null_comparisons{0};

// Comparators as the platform's callers write them: -1 for a null argument.
int ascending(void *first, void *second) {
    if (first == nullptr || second == nullptr) {
        ++g_null_comparisons;
        return -1;
    }
    return INTCMP(static_cast<Row *>(first)->index, static_cast<Row *>(second)->index);
}

int descending(void *first, void *second) {
    if (first == nullptr || second == nullptr) {
        ++g_null_comparisons;
        return -1;
    }
    // The arguments are swapped to reverse the order: for indexes 5 and 9 this is INTCMP(9, 5),
    // which gives 1, so 9 is placed before 5.
    return INTCMP(static_cast<Row *>(second)->index, static_cast<Row *>(first)->index);
}

struct Comparator {
    const char *name;
    indxobj_cmp_fn cmp;
};
const Comparator kComparators[] = {{"ascending", ascending}, {"descending", descending}};

// A control block whose container is released when the test ends, so that
// LeakSanitizer and valgrind see only what the container itself leaks.
struct Block {
    indxobj_ctl_t ctl{};
    // Works for a block in which nothing was created too, since a zeroed magic yields a null
    // container and deleting null does nothing. The rows are left alone.
    ~Block() { platform::release_indexed_container(&ctl); }
};

// Lists the indexes in the order the set holds them. A block without a container gives the same
// empty result as an empty container.
std::vector<uint32_t> walk(const indxobj_ctl_t &ctl) {
    std::vector<uint32_t> order;
    const platform::IndexedContainer *container = platform::indexed_container_of(&ctl);
    if (container == nullptr) return order;
    for (void *element : container->elements) order.push_back(static_cast<Row *>(element)->index);
    return order;
}

TEST(Intcmp, ComparesAsUnsigned32Bit) {
    struct Case {
        uint32_t first, second;
        int expected;
    };
    // The pairs with the top bit set separate an unsigned comparison from a signed one: as
    // int32_t, 0x80000000 is negative and would sort below 1, and 0xffffffff would sort below 0.
    const Case cases[] = {
        {0, 0, 0},           {7, 7, 0},           {1, 2, -1},         {2, 1, 1},
        {0x80000000u, 1, 1}, {1, 0x80000000u, -1}, {0xffffffffu, 0, 1}, {0, 0xffffffffu, -1},
        {0xffffffffu, 0xffffffffu, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(INTCMP(c.first, c.second), c.expected) << c.first << " vs " << c.second;
    }
}

// One scenario of operations, run with either ordering. `row` names one of
// the rows below (a, b, c have indexes 5, 1, 9; a2 is a second row with
// index 5; k5 and k7 are keys with nothing but the index set).
TEST(Indxobj, OperationTableWithEitherOrdering) {
    enum Op { kAdd, kFind, kRemove };
    // The values double as subscripts into `rows` below, so both lists must keep the same order.
    // Slot 0 is a filler, because kNone is turned into a null pointer.
    enum Which { kNone, kA, kB, kC, kA2, kK5, kK7 };
    struct Step {
        Op op;
        Which row;
        Which expected;  // element returned, kNone for null
        uint32_t size_after;
    };
    // The steps share one container, so each size depends on those before it. For example, a2 is
    // refused while a holds index 5, goes in once a was removed through k5, and is then what k5
    // finds.
    const Step steps[] = {
        {kFind, kK5, kNone, 0},   {kRemove, kK5, kNone, 0}, {kAdd, kA, kA, 1},       {kAdd, kB, kB, 2},
        {kAdd, kC, kC, 3},        {kAdd, kA2, kNone, 3},    {kFind, kK5, kA, 3},     {kFind, kK7, kNone, 3},
        {kRemove, kK7, kNone, 3}, {kRemove, kK5, kA, 2},    {kFind, kK5, kNone, 2},  {kRemove, kK5, kNone, 2},
        {kAdd, kA2, kA2, 3},      {kFind, kK5, kA2, 3},     {kRemove, kB, kB, 2},    {kRemove, kC, kC, 1},
        {kRemove, kA2, kA2, 0},   {kFind, kK5, kNone, 0},
    };
    for (const Comparator &comparator : kComparators) {
        SCOPED_TRACE(comparator.name);
        Row rows[] = {{0, 0}, {5, 1}, {1, 2}, {9, 3}, {5, 4}, {5, 0}, {7, 0}};
        auto at = [&](Which w) -> void * { return w == kNone ? nullptr : &rows[w]; };
        Block block;
        indxobj_ctl_t &ctl = block.ctl;
        ASSERT_EQ(indxobj_create(&ctl, 1, 1, comparator.cmp, 1), INDXOBJ_READY);
        int n = 0;
        for (const Step &step : steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            void *got = nullptr;
            switch (step.op) {
            // The row serves as key and element at once, so indxobj_add skips its check that the
            // two compare equal and goes straight to the insertion.
            case kAdd: got = indxobj_add(&ctl, at(step.row), at(step.row)); break;
            case kFind: got = indxobj_find(&ctl, at(step.row), 0); break;
            case kRemove: got = indxobj_remove(&ctl, at(step.row)); break;
            }
            EXPECT_EQ(got, at(step.expected));
            EXPECT_EQ(indxobj_size(&ctl), step.size_after);
        }
        EXPECT_EQ(rows[kA].payload, 1) << "the container must never write into an element";
    }
}

TEST(Indxobj, TenThousandKeysInRandomOrderAreFoundWalkedAndRemoved) {
    constexpr uint32_t kCount = 10000;
    for (const Comparator &comparator : kComparators) {
        SCOPED_TRACE(comparator.name);
        std::vector<Row> rows(kCount);
        // The indexes pass 2^31 at i = 1366, where 1366 * 3 + 0x7ffff000 is 0x80000002. A
        // comparison on signed values would put that upper part in front of the lower one and fail
        // the walk below.
        for (uint32_t i = 0; i < kCount; ++i) rows[i] = {i * 3 + 0x7ffff000u, static_cast<int>(i)};  // crosses 2^31
        std::vector<uint32_t> order(kCount);
        std::iota(order.begin(), order.end(), 0u);
        // A fixed seed repeats the same shuffles from run to run with the same library, so a
        // failure can be reproduced.
        std::mt19937 random(20240601);
        std::shuffle(order.begin(), order.end(), random);

        Block block;
        indxobj_ctl_t &ctl = block.ctl;
        ASSERT_EQ(indxobj_create(&ctl, 1, 1, comparator.cmp, 1), INDXOBJ_READY);
        for (uint32_t i : order) ASSERT_EQ(indxobj_add(&ctl, &rows[i], &rows[i]), &rows[i]);
        ASSERT_EQ(indxobj_size(&ctl), kCount);

        std::shuffle(order.begin(), order.end(), random);
        for (uint32_t i : order) {
            // The key is a separate row with another payload, so getting &rows[i] back proves that
            // the held element is returned and not the key.
            Row key{rows[i].index, -1};
            ASSERT_EQ(indxobj_find(&ctl, &key, 0), &rows[i]);
            Row missing{rows[i].index + 1, -1};  // indexes are 3 apart
            ASSERT_EQ(indxobj_find(&ctl, &missing, 0), nullptr);
        }

        std::vector<uint32_t> expected(kCount);
        // The rows were filled with rising indexes, so copying them in sequence already gives the
        // ascending walk; the descending one is its reverse.
        for (uint32_t i = 0; i < kCount; ++i) expected[i] = rows[i].index;
        if (comparator.cmp == descending) std::reverse(expected.begin(), expected.end());
        EXPECT_EQ(walk(ctl), expected);

        std::shuffle(order.begin(), order.end(), random);
        uint32_t left = kCount;
        for (uint32_t i : order) {
            Row key{rows[i].index, -1};
            ASSERT_EQ(indxobj_remove(&ctl, &key), &rows[i]);
            // `left` is lowered before the comparison: the first removal expects 9999 and the last
            // one 0.
            ASSERT_EQ(indxobj_size(&ctl), --left);
        }
    }
}

TEST(Indxobj, DuplicateKeyKeepsTheHeldElement) {
    Row first{42, 1}, second{42, 2}, other_key{42, 3};
    Block block;
    indxobj_ctl_t &ctl = block.ctl;
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, descending, 1), INDXOBJ_READY);
    ASSERT_EQ(indxobj_add(&ctl, &first, &first), &first);
    EXPECT_EQ(indxobj_add(&ctl, &second, &second), nullptr);
    EXPECT_EQ(indxobj_add(&ctl, &first, &first), nullptr) << "the same pointer twice is a duplicate too";
    // Here the key is a different object from the element but compares equal to it, so the call
    // passes the key check and is refused by the set itself, which still holds `first`.
    EXPECT_EQ(indxobj_add(&ctl, &other_key, &second), nullptr);
    EXPECT_EQ(indxobj_size(&ctl), 1u);
    EXPECT_EQ(indxobj_find(&ctl, &second, 0), &first);
    EXPECT_EQ(indxobj_remove(&ctl, &second), &first);
    // The container is empty by now but still allocated; creating again has to free it and put a
    // new one in its place.
    EXPECT_EQ(indxobj_create(&ctl, 1, 1, descending, 1), INDXOBJ_READY);
}

TEST(Indxobj, KeyThatDoesNotMatchItsElementIsRefused) {
    Row element{10, 0}, key{11, 0};
    Block block;
    indxobj_ctl_t &ctl = block.ctl;
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
    // 11 against 10 does not compare equal, so the call returns null before the set is touched.
    // The later insertion of the same element succeeds for that reason.
    EXPECT_EQ(indxobj_add(&ctl, &key, &element), nullptr);
    Row same_index_key{10, 0};
    EXPECT_EQ(indxobj_add(&ctl, &same_index_key, &element), &element);
    EXPECT_EQ(indxobj_find(&ctl, &same_index_key, 0), &element);
    EXPECT_EQ(indxobj_remove(&ctl, &element), &element);
    EXPECT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
}

// The store's cycle: the last row goes, and the next insertion creates the
// container again over the emptied block. Under LeakSanitizer or valgrind a
// container that is not released on re-creation shows as a leak.
TEST(Indxobj, CreatedAgainAfterTheLastElementWasRemoved) {
    Row row{3, 0};
    Block block;
    indxobj_ctl_t &ctl = block.ctl;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // In the first round the size is 0 because the block is zeroed and has no container; in
        // later rounds a container is there but was emptied by the removal.
        ASSERT_EQ(indxobj_size(&ctl), 0u);
        ASSERT_EQ(indxobj_create(&ctl, 1, 1, descending, 1), INDXOBJ_READY);
        ASSERT_EQ(indxobj_add(&ctl, &row, &row), &row);
        ASSERT_EQ(indxobj_size(&ctl), 1u);
        ASSERT_EQ(indxobj_remove(&ctl, &row), &row);
    }
    EXPECT_EQ(indxobj_size(&ctl), 0u);
}

// Re-creation over a block that still holds elements starts empty; the
// elements are the caller's and stay untouched (here they live on the stack,
// so a container that freed them would crash under the sanitizers).
TEST(Indxobj, CreatedOverAHoldingBlockStartsEmptyAndLeavesElements) {
    Row rows[] = {{1, 11}, {2, 22}};
    Block block;
    indxobj_ctl_t &ctl = block.ctl;
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
    for (Row &row : rows) ASSERT_EQ(indxobj_add(&ctl, &row, &row), &row);
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
    EXPECT_EQ(indxobj_size(&ctl), 0u);
    EXPECT_EQ(indxobj_find(&ctl, &rows[0], 0), nullptr);
    EXPECT_EQ(rows[0].payload, 11);
    EXPECT_EQ(rows[1].payload, 22);
    // Adding a row that the earlier container held shows that the new one kept no trace of it as a
    // duplicate.
    EXPECT_EQ(indxobj_add(&ctl, &rows[1], &rows[1]), &rows[1]);
    EXPECT_EQ(indxobj_remove(&ctl, &rows[1]), &rows[1]);
}

std::vector<int> g_released;
// Notes the payload of an element handed out by indxobj_destroy. It frees nothing, as the rows
// live on the test's stack.
void record_release(void *element) { g_released.push_back(static_cast<Row *>(element)->payload); }

TEST(Indxobj, DestroyHandsEveryElementToReleaseAndZeroesTheBlock) {
    Row rows[] = {{3, 33}, {1, 11}, {2, 22}};
    // A bare block without the guard, since indxobj_destroy itself must free the container here.
    indxobj_ctl_t ctl{};
    g_released.clear();
    indxobj_destroy(&ctl, record_release);  // never created: nothing to hand out
    indxobj_destroy(nullptr, record_release);
    EXPECT_TRUE(g_released.empty());

    ASSERT_EQ(indxobj_create(&ctl, 1, 1, descending, 1), INDXOBJ_READY);
    for (Row &row : rows) ASSERT_EQ(indxobj_add(&ctl, &row, &row), &row);
    indxobj_destroy(&ctl, record_release);
    // The elements are handed out in container order, here 33, 22, 11. Sorting makes the check
    // depend on which elements were released and not on their order.
    std::sort(g_released.begin(), g_released.end());
    EXPECT_EQ(g_released, (std::vector<int>{11, 22, 33}));
    EXPECT_EQ(ctl.impl, nullptr);
    EXPECT_EQ(ctl.magic, 0u);
    EXPECT_EQ(indxobj_size(&ctl), 0u);
    // The block can be used again, as a fresh one.
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
    EXPECT_EQ(indxobj_add(&ctl, &rows[0], &rows[0]), &rows[0]);
    indxobj_destroy(&ctl, nullptr);  // no release: elements stay their owner's
    EXPECT_EQ(rows[0].payload, 33);
    EXPECT_EQ(indxobj_size(&ctl), 0u);
}

TEST(Indxobj, NeverCreatedBlocksAnswerEmpty) {
    Row row{1, 0};
    indxobj_ctl_t zero{};
    // A block with garbage and no magic: impl must not be followed.
    indxobj_ctl_t garbage{reinterpret_cast<void *>(uintptr_t{0x10}), 0x12345678u, 0xffffffffu};
    for (indxobj_ctl_t *ctl : {&zero, &garbage, static_cast<indxobj_ctl_t *>(nullptr)}) {
        EXPECT_EQ(indxobj_size(ctl), 0u);
        EXPECT_EQ(indxobj_find(ctl, &row, 0), nullptr);
        EXPECT_EQ(indxobj_remove(ctl, &row), nullptr);
        EXPECT_EQ(indxobj_add(ctl, &row, &row), nullptr);
    }
    // The magic does not match, so creation finds no earlier container to delete and overwrites
    // the bogus pointer without following it.
    EXPECT_EQ(indxobj_create(&garbage, 1, 1, ascending, 1), INDXOBJ_READY);
    EXPECT_EQ(indxobj_add(&garbage, &row, &row), &row);
    EXPECT_EQ(indxobj_remove(&garbage, &row), &row);
    platform::release_indexed_container(&garbage);
    EXPECT_EQ(indxobj_size(&garbage), 0u);
}

TEST(Indxobj, BadCreateArgumentsFailAndLeaveTheBlock) {
    struct Case {
        const char *what;
        bool null_block;
        uint32_t kind, unique;
        indxobj_cmp_fn cmp;
        uint32_t flags;
    };
    // Each case spoils one argument and keeps the others valid, so the refusal can be put down to
    // that argument alone.
    const Case cases[] = {
        {"null block", true, 1, 1, ascending, 1}, {"kind 0", false, 0, 1, ascending, 1},
        {"kind 2", false, 2, 1, ascending, 1},    {"unique 0", false, 1, 0, ascending, 1},
        {"null comparator", false, 1, 1, nullptr, 1}, {"flags 0", false, 1, 1, ascending, 0},
        {"flags 3", false, 1, 1, ascending, 3},
    };
    Row row{8, 0};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Block block;
        indxobj_ctl_t &ctl = block.ctl;
        // A working container with one row is set up first, because only then can a failed
        // creation be seen to leave something in place.
        ASSERT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
        ASSERT_EQ(indxobj_add(&ctl, &row, &row), &row);
        EXPECT_EQ(indxobj_create(c.null_block ? nullptr : &ctl, c.kind, c.unique, c.cmp, c.flags),
                  platform::kIndxobjBadArguments);
        EXPECT_EQ(indxobj_find(&ctl, &row, 0), &row) << "a failed creation must keep the container";
        EXPECT_EQ(indxobj_remove(&ctl, &row), &row);
    }
}

TEST(Indxobj, NullKeysAndElementsNeverReachTheComparator) {
    Row row{4, 0};
    Block block;
    indxobj_ctl_t &ctl = block.ctl;
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, descending, 1), INDXOBJ_READY);
    // The held row matters: a search in an empty tree calls no comparator, so the count below
    // would stay 0 even if null keys were let through.
    ASSERT_EQ(indxobj_add(&ctl, &row, &row), &row);
    g_null_comparisons = 0;
    EXPECT_EQ(indxobj_add(&ctl, nullptr, nullptr), nullptr);
    EXPECT_EQ(indxobj_add(&ctl, &row, nullptr), nullptr);
    EXPECT_EQ(indxobj_add(&ctl, nullptr, &row), nullptr);
    EXPECT_EQ(indxobj_find(&ctl, nullptr, 0), nullptr);
    EXPECT_EQ(indxobj_remove(&ctl, nullptr), nullptr);
    EXPECT_EQ(g_null_comparisons.load(), 0);
    EXPECT_EQ(indxobj_size(&ctl), 1u);
    EXPECT_EQ(indxobj_find(&ctl, &row, 1), nullptr) << "flags other than 0 are refused";
    EXPECT_EQ(indxobj_find(&ctl, &row, 0), &row);
    EXPECT_EQ(indxobj_remove(&ctl, &row), &row);
}

TEST(Indxobj, NoMemory) {
    Row held{1, 0}, extra{2, 0};
    Block block;
    indxobj_ctl_t &ctl = block.ctl;
    ASSERT_EQ(indxobj_create(&ctl, 1, 1, ascending, 1), INDXOBJ_READY);
    ASSERT_EQ(indxobj_add(&ctl, &held, &held), &held);

    // Until this is cleared again, only the calls under test should allocate. Assertions wait
    // until afterwards, since building a gtest message needs memory itself.
    g_fail_allocations = true;
    // Tries out whether the replaced operator new is really in use. The volatile pointer makes the
    // check below read the stored result.
    void *volatile probe = ::operator new(1, std::nothrow);
    if (probe != nullptr) {  // valgrind puts its own operator new in place of ours
        g_fail_allocations = false;
        ::operator delete(probe);
        GTEST_SKIP() << "allocation failure cannot be injected in this run";
    }
    // The set fails to get a node and throws, and indxobj_add turns that into null; the tree is
    // left as it was.
    void *added = indxobj_add(&ctl, &extra, &extra);
    // The new container is allocated before the old one is deleted, so this failure leaves the
    // block with the container that holds `held`.
    const int created = indxobj_create(&ctl, 1, 1, ascending, 1);
    g_fail_allocations = false;

    EXPECT_EQ(added, nullptr);
    EXPECT_EQ(created, platform::kIndxobjNoMemory);
    EXPECT_EQ(indxobj_size(&ctl), 1u) << "the old container stays when no new one could be made";
    EXPECT_EQ(indxobj_find(&ctl, &held, 0), &held);
    EXPECT_EQ(indxobj_find(&ctl, &extra, 0), nullptr);
    EXPECT_EQ(indxobj_remove(&ctl, &held), &held);
}

}  // namespace
