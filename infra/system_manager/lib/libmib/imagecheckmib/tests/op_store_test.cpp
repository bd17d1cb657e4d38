// Pending row store over the platform's real container: its failure table,
// the lines it writes on each stream, ownership of rows and the re-creation
// of the container once the store has been emptied.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "allocation_faults.h"
#include "fake_platform.h"
#include "observed_output.h"
#include "image_check_mib.h"
#include "image_check_trace.h"

// ---------------------------------------------------------------------------
namespace {

using fake::Observed;
using fake::observe;
using fake::Trace;


const Observed kNothing{};

// Expected lines are compared whole, severity and text together, so the two dots, the spacing and
// the final newline are part of what the store must write. On a miss this text appears in the
// trace with error severity and also on standard output.
const std::pair<uint32_t, std::string> kGetEnter{IMGCHK_DBG_TRACE, "Entering getImageCheckOpEntry..\n"};
const std::pair<uint32_t, std::string> kGetMiss{IMGCHK_DBG_ERROR, "getImageCheckOpEntry: tmp_entry is NULL\n"};
// Written when an insertion finds no container: at the first insertion, and again at the next one
// after the last row was removed or the store released. Its absence shows that the container
// already existed.
const std::pair<uint32_t, std::string> kFirstTime{IMGCHK_DBG_TRACE,
                                                  "addImageCheckOpEntry: First time: call indxobj_create\n"};
// Follows kFirstTime when a new container refuses its first row, and stands alone when a store
// that already holds rows refuses a duplicate index.
const std::pair<uint32_t, std::string> kAddFailed{IMGCHK_DBG_ERROR, "indxobj_add FAILED for addImageCheckOpEntry\n"};

// The index comes as text because the store traces it as a signed number: 0xFFFFFFFF has to be
// given as "-1". The blank before the newline belongs to the line.
std::pair<uint32_t, std::string> find_line(const std::string &index) {
    return {IMGCHK_DBG_TRACE, "calling indxobj_find with index=" + index + " \n"};
}
std::pair<uint32_t, std::string> added_line(const std::string &index) {
    return {IMGCHK_DBG_TRACE, "In imgCheckOpTable ADDED entry, index=" + index + "\n"};
}

// Lookups use the index alone. The other fields are zeroed so that no test passes or compares
// indeterminate octets.
ImageCheckOpEntry key_of(uint32_t index) {
    ImageCheckOpEntry key;
    std::memset(&key, 0, sizeof(key));
    key.index = index;
    return key;
}

// A record with every octet set, so that a copy of it shows in every field.
ImageCheckOpEntry patterned(uint32_t index, uint8_t seed) {
    ImageCheckOpEntry record;
    auto *bytes = reinterpret_cast<uint8_t *>(&record);
    // The sum wraps at 256, so with seed 0x20 octet 0 is 0x20, octet 1 is 0x21 and octet 224 is
    // 0x00. The index is set after the loop, because the fill runs over it too.
    for (size_t i = 0; i < sizeof(record); ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    record.index = index;
    return record;
}

std::vector<uint8_t> bytes_of(const ImageCheckOpEntry &record) {
    const auto *bytes = reinterpret_cast<const uint8_t *>(&record);
    // The pointer pair selects the range constructor, which copies sizeof(record) octets. The
    // result is a snapshot: later writes to the record do not alter it, so it can serve as the
    // "before" side of a comparison.
    return {bytes, bytes + sizeof(record)};
}

// The store outlives a single test, and several tests expect the "First time" line, which needs a
// store with no rows. Each test therefore notes the indexes it inserts, and TearDown removes them.
class OpStoreTest : public testing::Test {
protected:
    void SetUp() override { fake::reset(); }

    // Leaves the store empty for the next test, whatever this one inserted.
    void TearDown() override {
        // Results are ignored on purpose: a test may already have removed some of these indexes,
        // and removing a missing one only returns IMGCHK_ERR_FAILED without writing a line.
        for (uint32_t index : inserted_) {
            ImageCheckOpEntry key = key_of(index);
            deleteImageCheckOpEntry(&key);
        }
    }

    // Hands a new row to the store and returns the pointer to that same stored element, not to a
    // copy. Tests write through it to change the stored row. It must not be freed by the test, is
    // dead once the index is removed, and its index must stay as it was inserted.
    ImageCheckOpEntry *insert(uint32_t index) {
        ImageCheckOpEntry *row = createImageCheckOpEntry();
        EXPECT_NE(row, nullptr);
        // The index is the key the container orders by, so it has to be set before the insertion.
        row->index = index;
        EXPECT_EQ(addImageCheckOpEntry(row), 0);
        inserted_.push_back(index);
        return row;
    }

    // Copies the stored row of `index` out with the store's lines kept out
    // of the observation that follows.
    int32_t probe(uint32_t index, ImageCheckOpEntry *copy) {
        *copy = key_of(index);
        int32_t result = 0;
        // observe returns the captured output, so the store's own result leaves the lambda by
        // reference. On a miss the copy still holds the bare key.
        observe([&] { result = getImageCheckOpEntry(copy); });
        return result;
    }

    // Indexes for TearDown to remove. Tests that insert without the helper, to observe the
    // insertion's trace, must add theirs here themselves.
    std::vector<uint32_t> inserted_;
};

// ---------------------------------------------------------------------------
// Before any insertion the control block is as loading left it. Only a fresh
// process shows that, so the check runs in the test binary started again for
// this test alone.
std::string check_store_never_used() {
    // Runs in the child process of a death test, where the parent sees only the exit status and
    // standard error. Mismatches are therefore gathered as text instead of being reported through
    // EXPECT macros.
    fake::reset();
    std::string failures;
    // A patterned record rather than a zeroed one, so that even a write of zeros on the miss would
    // show.
    ImageCheckOpEntry record = patterned(5, 0x11);
    const std::vector<uint8_t> before = bytes_of(record);
    testing::internal::CaptureStdout();
    const int32_t got = getImageCheckOpEntry(&record);
    const std::string out = testing::internal::GetCapturedStdout();
    const Trace expected = {kGetEnter, find_line("5"), kGetMiss};
    if (got != static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND)) failures += "copy-out result " + std::to_string(got) + "\n";
    if (fake::history_lines() != expected) failures += "copy-out trace lines differ\n";
    if (out != "getImageCheckOpEntry: tmp_entry is NULL\n") failures += "copy-out stdout: [" + out + "]\n";
    if (bytes_of(record) != before) failures += "copy-out changed the caller's record\n";

    // Drops the trace lines of the copy-out above. The check further down wants the history empty
    // after copy-in and removal alone.
    fake::reset();
    testing::internal::CaptureStdout();
    const int32_t set = setImageCheckOpEntry(&record);
    const int32_t removed = deleteImageCheckOpEntry(&record);
    const std::string quiet = testing::internal::GetCapturedStdout();
    if (set != static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND)) failures += "copy-in result " + std::to_string(set) + "\n";
    // The same missing row gives two different codes: copy-in reports IMGCHK_ERR_NOT_FOUND,
    // removal IMGCHK_ERR_FAILED.
    if (removed != static_cast<int32_t>(IMGCHK_ERR_FAILED)) failures += "removal result " + std::to_string(removed) + "\n";
    if (!quiet.empty() || !fake::state().history.empty() || !fake::state().prints.empty())
        failures += "copy-in or removal wrote a line\n";
    return failures;
}

TEST(OpStoreNeverUsed, CopyOutMissesWithItsLinesAndCopyInAndRemovalWriteNothing) {
    // The "fast" style forks the running process, and the child would inherit a store that earlier
    // tests had used. "threadsafe" executes the binary anew, so the control block is untouched.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 when no mismatch was collected and with 1 otherwise. _Exit runs no
    // exit handlers or static destructors and need not flush streams, hence the explicit flush of
    // standard error before it.
    EXPECT_EXIT(
        {
            const std::string failures = check_store_never_used();
            std::fputs(failures.c_str(), stderr);
            std::fflush(stderr);
            std::_Exit(failures.empty() ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Failure table.

TEST_F(OpStoreTest, AllocationOnAnExhaustedHeapReturnsNullWithNoLine) {
    if (!row_malloc_faults_work()) GTEST_SKIP() << "malloc belongs to the sanitizer or valgrind here";
    // Starts as a non-null value that is never dereferenced, so the null seen afterwards can only
    // have come from the call.
    ImageCheckOpEntry *row = reinterpret_cast<ImageCheckOpEntry *>(1);
    const Observed seen = observe([&] {
        // Armed right before the call, inside the lambda, so that allocations made while the
        // observation is set up do not use up the fault.
        fault::fail_row_malloc = true;
        row = createImageCheckOpEntry();
    });
    // The fault clears its flag when it fires. A flag still set means the allocation took another
    // path and the null check below would prove nothing.
    EXPECT_FALSE(fault::fail_row_malloc) << "the store did not allocate the row with the system allocator";
    EXPECT_EQ(row, nullptr);
    EXPECT_EQ(seen.out, "");
    EXPECT_EQ(seen.err, "");
    EXPECT_EQ(seen.trace, Trace{});
}

TEST_F(OpStoreTest, ContainerCreationFailureLeavesTheRowWithItsCreator) {
    if (!nothrow_new_faults_work()) GTEST_SKIP() << "operator new belongs to valgrind here";
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = 9;
    int32_t result = 0;
    const Observed seen = observe([&] {
        // Makes the creation of the container fail before there is anything to insert into, so the
        // trace ends with the creation error and has no kAddFailed.
        fault::fail_nothrow_new = true;
        result = addImageCheckOpEntry(row);
    });
    EXPECT_FALSE(fault::fail_nothrow_new) << "the container was not created";
    EXPECT_EQ(result, static_cast<int32_t>(IMGCHK_ERR_FAILED));
    EXPECT_EQ(seen.trace, (Trace{kFirstTime,
                                 {IMGCHK_DBG_ERROR, "indxobj_create FAILED for addImageCheckOpEntry : ret_code = -2\n"}}));
    EXPECT_EQ(seen.out, "");

    ImageCheckOpEntry copy;
    // After the failed creation a lookup is an ordinary miss, as in a store that was never used.
    EXPECT_EQ(probe(9, &copy), static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
    // Ownership passes to the store only when the insertion returns 0. After a refusal the row
    // must be freed here, and its index is not noted for TearDown.
    imageCheckOpEntry_free(row);  // still ours
}

TEST_F(OpStoreTest, RefusedFirstInsertionLeavesTheRowWithItsCreator) {
    if (!new_after_nothrow_faults_work()) GTEST_SKIP() << "operator new belongs to valgrind here";
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = 9;
    int32_t result = 0;
    const Observed seen = observe([&] {
        // Lets the container's own allocation succeed and fails the one after it, the first node.
        // That is why kFirstTime is followed by kAddFailed and not by the creation error.
        fault::fail_new_after_nothrow = true;
        result = addImageCheckOpEntry(row);
    });
    EXPECT_FALSE(fault::fail_new_after_nothrow) << "the container's first node was not refused";
    EXPECT_EQ(result, static_cast<int32_t>(IMGCHK_ERR_FAILED));
    EXPECT_EQ(seen.trace, (Trace{kFirstTime, kAddFailed}));

    ImageCheckOpEntry copy;
    // The refused row must not be reachable through the container that was just created; otherwise
    // the free below would leave a dangling element in it.
    EXPECT_EQ(probe(9, &copy), static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
    imageCheckOpEntry_free(row);
}

TEST_F(OpStoreTest, RefusedLaterInsertionKeepsTheStoredRow) {
    ImageCheckOpEntry *stored = insert(3);
    // The two rows share index 3 and differ in their image names, which shows later which of them
    // the store kept.
    std::strcpy(stored->imageName, "/flash/first.bin");
    ImageCheckOpEntry *twin = createImageCheckOpEntry();
    ASSERT_NE(twin, nullptr);
    twin->index = 3;
    std::strcpy(twin->imageName, "/flash/twin.bin");

    int32_t result = 0;
    const Observed seen = observe([&] { result = addImageCheckOpEntry(twin); });
    EXPECT_EQ(result, static_cast<int32_t>(IMGCHK_ERR_FAILED));
    EXPECT_EQ(seen.trace, Trace{kAddFailed});  // no "First time": the store was not empty
    EXPECT_EQ(seen.out, "");

    ImageCheckOpEntry copy;
    ASSERT_EQ(probe(3, &copy), 0);
    EXPECT_STREQ(copy.imageName, "/flash/first.bin");
    // The duplicate was refused, so it still belongs to the test, while the first row stays with
    // the store until TearDown.
    imageCheckOpEntry_free(twin);
}

TEST_F(OpStoreTest, CopyOutOfAMissingIndexLeavesTheRecordUntouched) {
    insert(1);
    ImageCheckOpEntry record = patterned(2, 0x40);
    const std::vector<uint8_t> before = bytes_of(record);
    int32_t result = 0;
    const Observed seen = observe([&] { result = getImageCheckOpEntry(&record); });
    EXPECT_EQ(result, static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
    EXPECT_EQ(seen.out, "getImageCheckOpEntry: tmp_entry is NULL\n");
    EXPECT_EQ(seen.err, "");
    // The order matters: entry, lookup, then the error. The error text goes to standard output as
    // well, but not to standard error.
    EXPECT_EQ(seen.trace, (Trace{kGetEnter, find_line("2"), kGetMiss}));
    EXPECT_EQ(bytes_of(record), before);
}

// Copy-in and removal of an index with no stored row write nothing, whether
// the store holds other rows or has been emptied again.
TEST_F(OpStoreTest, CopyInAndRemovalOfAMissingIndexWriteNothing) {
    struct Case {
        const char *name;
        bool other_row;
    };
    const Case cases[] = {{"store holds another row", true}, {"store emptied again", false}};
    // Inserting and removing one row first makes this a store that has been used and emptied, a
    // different state from the never used one checked in the child process.
    insert(1);
    ImageCheckOpEntry key = key_of(1);
    ASSERT_EQ(deleteImageCheckOpEntry(&key), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.other_row) insert(50);
        ImageCheckOpEntry record = patterned(2, 0x10);
        int32_t set = 0;
        int32_t removed = 0;
        // Both calls share one observation because neither may write anything; an empty result
        // clears both at once.
        const Observed seen = observe([&] {
            set = setImageCheckOpEntry(&record);
            removed = deleteImageCheckOpEntry(&record);
        });
        EXPECT_EQ(set, static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
        EXPECT_EQ(removed, static_cast<int32_t>(IMGCHK_ERR_FAILED));
        EXPECT_EQ(seen.out, "");
        EXPECT_EQ(seen.trace, Trace{});
        if (c.other_row) {
            ImageCheckOpEntry copy;
            EXPECT_EQ(probe(50, &copy), 0) << "the other row must stay";
            key = key_of(50);
            // Leaves the store without rows again, which is the state the second case relies on.
            EXPECT_EQ(deleteImageCheckOpEntry(&key), 0);
        }
    }
}

// ---------------------------------------------------------------------------
// Main paths and edge cases.

TEST_F(OpStoreTest, NewRowIsZeroThroughout) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    // Compares the whole object, padding included. A new row thus has index 0, entry status 0 and
    // an empty image name until its creator fills it in.
    EXPECT_EQ(bytes_of(*row), std::vector<uint8_t>(sizeof(ImageCheckOpEntry), 0));
    imageCheckOpEntry_free(row);
}

TEST_F(OpStoreTest, InsertionTracesAndTheRowIsFoundByItsIndexAlone) {
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    ASSERT_NE(row, nullptr);
    row->index = 0xFFFFFFFFu;  // traced as a signed number
    int32_t result = 0;
    const Observed seen = observe([&] { result = addImageCheckOpEntry(row); });
    ASSERT_EQ(result, 0);
    // Noted by hand, since the insert helper would have written its trace outside the observation.
    inserted_.push_back(row->index);
    EXPECT_EQ(seen.trace, (Trace{kFirstTime, added_line("-1")}));
    EXPECT_EQ(seen.out, "");

    ImageCheckOpEntry key = key_of(0xFFFFFFFFu);
    const Observed found = observe([&] { result = getImageCheckOpEntry(&key); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(found.trace, (Trace{kGetEnter, find_line("-1")}));
    EXPECT_EQ(found.out, "");
}

TEST_F(OpStoreTest, ContainerIsCreatedAgainAfterTheLastRowWasRemoved) {
    std::vector<Trace> traces;
    // Index 1 finds no container and traces two lines; index 2 finds the one just created and
    // traces only its own addition.
    for (uint32_t index : {1u, 2u}) {
        ImageCheckOpEntry *row = createImageCheckOpEntry();
        row->index = index;
        inserted_.push_back(index);
        traces.push_back(observe([&] { EXPECT_EQ(addImageCheckOpEntry(row), 0); }).trace);
    }
    EXPECT_EQ(traces[0], (Trace{kFirstTime, added_line("1")}));
    EXPECT_EQ(traces[1], Trace{added_line("2")});

    // The second removal takes out the last row, after which the next insertion has to create the
    // container again.
    for (uint32_t index : {2u, 1u}) {
        ImageCheckOpEntry key = key_of(index);
        ASSERT_EQ(deleteImageCheckOpEntry(&key), 0);
    }
    ImageCheckOpEntry *row = createImageCheckOpEntry();
    row->index = 3;
    const Observed again = observe([&] { EXPECT_EQ(addImageCheckOpEntry(row), 0); });
    inserted_.push_back(3);
    EXPECT_EQ(again.trace, (Trace{kFirstTime, added_line("3")}));

    ImageCheckOpEntry copy;
    EXPECT_EQ(probe(3, &copy), 0);
    EXPECT_EQ(probe(1, &copy), static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
}

TEST_F(OpStoreTest, CopyOutOverwritesAll272Octets) {
    ImageCheckOpEntry *stored = insert(4);
    *stored = patterned(4, 0x20);
    ImageCheckOpEntry record;
    // The filler exposes octets the copy misses: it differs from the expected pattern except where
    // 0x20 + 206 happens to give 0xEE. The index is set afterwards because it is the lookup key.
    std::memset(&record, 0xEE, sizeof(record));
    record.index = 4;
    int32_t result = 0;
    const Observed seen = observe([&] { result = getImageCheckOpEntry(&record); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bytes_of(record), bytes_of(patterned(4, 0x20)));
    EXPECT_EQ(seen.trace, (Trace{kGetEnter, find_line("4")}));  // no line after a hit
    EXPECT_EQ(seen.out, "");
}

TEST_F(OpStoreTest, CopyInStoresTheWholeRecordWithNoLine) {
    ImageCheckOpEntry *stored = insert(6);
    const ImageCheckOpEntry record = patterned(6, 0x33);
    // A separate copy goes to the store, so that the constant record remains a reference for both
    // the stored row and the caller's one.
    ImageCheckOpEntry caller = record;
    int32_t result = 0;
    const Observed seen = observe([&] { result = setImageCheckOpEntry(&caller); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen.trace, Trace{});
    EXPECT_EQ(seen.out, "");
    EXPECT_EQ(bytes_of(*stored), bytes_of(record)) << "the stored element is updated in place";
    EXPECT_EQ(bytes_of(caller), bytes_of(record)) << "the caller's record is not changed";
}

// The entry-status handler writes back the stored element itself. The store
// skips that copy (memcpy onto itself is undefined); the row must come out
// of it intact and the call must succeed.
TEST_F(OpStoreTest, CopyInOfTheStoredRowItselfLeavesItIntact) {
    ImageCheckOpEntry *stored = insert(8);
    *stored = patterned(8, 0x50);
    const std::vector<uint8_t> before = bytes_of(*stored);
    // Starts at a value the call must replace. Tests that expect success begin with -1 where a
    // skipped assignment would otherwise pass, and tests that expect a failure begin with 0.
    int32_t result = -1;
    const Observed seen = observe([&] { result = setImageCheckOpEntry(stored); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(bytes_of(*stored), before);
    EXPECT_EQ(seen.trace, Trace{});
}

TEST_F(OpStoreTest, RemovalReleasesTheRowAndLeavesTheKeyAlone) {
    insert(11);
    insert(12);
    // Only the index of the key matches the stored row; the other octets are a pattern, which
    // shows both that removal ignores them and that it writes nothing back.
    ImageCheckOpEntry key = patterned(11, 0x60);
    const std::vector<uint8_t> before = bytes_of(key);
    int32_t result = -1;
    const Observed seen = observe([&] { result = deleteImageCheckOpEntry(&key); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(seen.trace, Trace{});
    EXPECT_EQ(seen.out, "");
    EXPECT_EQ(bytes_of(key), before);

    ImageCheckOpEntry copy;
    EXPECT_EQ(probe(11, &copy), static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
    EXPECT_EQ(probe(12, &copy), 0);
    EXPECT_EQ(deleteImageCheckOpEntry(&key), static_cast<int32_t>(IMGCHK_ERR_FAILED)) << "removed once only";
}

// Many rows, inserted and removed in scattered orders, stay findable by
// index alone: the reversed comparator must still be a consistent order.
// What the library's unload routine does last: every row still pending is
// released (a leak checker sees any that is not) and the store is as loading
// left it, so the next insertion creates the container again.
TEST_F(OpStoreTest, ReleaseAtUnloadEmptiesTheStore) {
    insert(3);
    insert(9);
    // The release below frees these rows, so TearDown has nothing left to remove for them.
    inserted_.clear();
    const Observed seen = observe([] { image_check_op_store_release(); });
    EXPECT_TRUE(seen.out.empty() && seen.trace.empty());
    ImageCheckOpEntry copy;
    EXPECT_EQ(probe(3, &copy), static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
    EXPECT_EQ(probe(9, &copy), static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND));
    const Observed again = observe([&] { insert(4); });
    // Stops the test before front() is called on an empty trace, which would be undefined.
    ASSERT_FALSE(again.trace.empty());
    EXPECT_EQ(again.trace.front().second, "addImageCheckOpEntry: First time: call indxobj_create\n");
    image_check_op_store_release();  // a second release finds nothing
    inserted_.clear();
}

TEST_F(OpStoreTest, ManyRowsStayFindableThroughInsertionsAndRemovals) {
    // Values at the edges of the signed and unsigned ranges. 0x7FFFFFFF and 0x80000000 are
    // neighbours as unsigned numbers but opposite extremes as signed ones, so a comparator that
    // subtracts could overflow and lose rows.
    std::vector<uint32_t> indexes = {0u, 0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 1u};
    // Multiplying by an odd number modulo 2^32 and then applying XOR maps distinct inputs to
    // distinct outputs, so these 200 indexes never repeat among themselves. They come out
    // scattered: i = 0 gives 0x5A5A5A5A and i = 1 gives 0xC46D23EB.
    for (uint32_t i = 0; i < 200; ++i) indexes.push_back((i * 2654435761u) ^ 0x5A5A5A5Au);
    for (uint32_t index : indexes) {
        ImageCheckOpEntry *row = createImageCheckOpEntry();
        row->index = index;
        // A value derived from the key, 0 for 0x80000000 and 7 for 0xFFFFFFFF, lets the lookup
        // below notice when it is handed another index's row.
        row->entryStatus = static_cast<int32_t>(index & 0x7);
        ASSERT_EQ(addImageCheckOpEntry(row), 0) << index;
        inserted_.push_back(index);
    }
    fake::reset();
    // Removes the even positions: 103 of the 205 rows go and 102 stay, interleaved in insertion
    // order.
    for (size_t i = 0; i < indexes.size(); i += 2) {
        ImageCheckOpEntry key = key_of(indexes[i]);
        ASSERT_EQ(deleteImageCheckOpEntry(&key), 0) << indexes[i];
    }
    // Each of the 103 misses below prints a line to standard output; the capture keeps them out of
    // the test's own output and is discarded at the end.
    testing::internal::CaptureStdout();
    for (size_t i = 0; i < indexes.size(); ++i) {
        ImageCheckOpEntry key = key_of(indexes[i]);
        const int32_t result = getImageCheckOpEntry(&key);
        if (i % 2 == 0) {
            EXPECT_EQ(result, static_cast<int32_t>(IMGCHK_ERR_NOT_FOUND)) << indexes[i];
        } else {
            EXPECT_EQ(result, 0) << indexes[i];
            EXPECT_EQ(key.entryStatus, static_cast<int32_t>(indexes[i] & 0x7)) << indexes[i];
        }
    }
    testing::internal::GetCapturedStdout();
}

// Calls the comparator directly. A null on either side, or on both, gives -1, so two nulls do not
// count as equal.
TEST(OpStoreComparator, NullArgumentsAndOrder) {
    ImageCheckOpEntry one = key_of(1);
    ImageCheckOpEntry also_one = patterned(1, 0x70);  // only the index counts
    ImageCheckOpEntry two = key_of(2);
    struct Case {
        const char *name;
        void *first;
        void *second;
        int expected;
    };
    const Case cases[] = {
        {"first null", nullptr, &one, -1},
        {"second null", &one, nullptr, -1},
        {"both null", nullptr, nullptr, -1},
        {"equal indexes", &one, &also_one, 0},
        {"the same row", &two, &two, 0},
        // The second row's index is compared with the first's.
        {"second larger", &one, &two, 1},
        {"second smaller", &two, &one, -1},
    };
    for (const Case &c : cases) {
        // The sign is the reverse of strcmp's: for (1, 2) the result is 1, because the second
        // index is the larger. Swapping the arguments gives -1, as a consistent order requires.
        EXPECT_EQ(srcImgCheckEntry_comp_func(c.first, c.second), c.expected) << c.name;
    }
}

}  // namespace
