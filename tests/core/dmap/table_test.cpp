/*
 * Checks the dmap hash table through a StubMap whose client is never called: case folding, time to
 * live, generations, limits, growth, entry references, user data, counters and allocation
 * failures. Table owns one dmap_table, initialises it in its constructor, clears it in its
 * destructor, and sends every dmap_table_op call through op or find_node. Each test declares its
 * StubMap before its Table, so the table is cleared while the map passed to clear still exists.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "alloc_torture.h"
#include "dmap/dmap_internal.h"
#include "stub_map.h"
#include "vex_memory.h"

namespace {

using dmaptest::Printer;
using dmaptest::StubMap;

// A bare entry of the stub map, allocated as the map frees it.
dmap_entry *make_entry(dmap *map, int64_t created, int generation)
{
    // Allocated with vex_alloc and then zeroed, so every field not set below is null or 0.
    auto *e = static_cast<dmap_entry *>(vex_alloc(nullptr, sizeof(dmap_entry)));
    std::memset(static_cast<void *>(e), 0, sizeof(dmap_entry));
    // Each text is the five-byte "entry"; the debug lines checked in
    // EntryOutlivesItsNodesUntilTheLastReference print this text as the entry's name.
    for (int i = 0; i < DMAP_TEXT_COUNT; ++i) {
        e->texts[i] = "entry";
        e->lens[i] = 5;
    }
    e->map = map;
    e->created = created;
    e->generation = generation;
    // The caller's own reference: each table SET of the entry adds one, and the test drops this
    // one itself.
    e->refcount = 1;
    dmap_table_init(&e->user_info, DMAP_MAX_NODES, DMAP_INITIAL_BITS, -1);
    return e;
}

struct Table {
    dmap_table t;
    dmap *map;
    Table(dmap *m, int max_count, int ttl) : map(m) { dmap_table_init(&t, max_count, DMAP_INITIAL_BITS, ttl); }
    ~Table() { dmap_table_clear(&t, nullptr, map); }

    // The key goes in with its explicit length, so it needs no terminator; the node found is
    // thrown away, and now defaults to 0.
    int op(const std::string &key, int op, dmap_entry **value = nullptr, void **user = nullptr, int64_t now = 0)
    {
        dmap_node *node = nullptr;
        return dmap_table_op(key.data(), static_cast<int>(key.size()), &t, op, &node, value, user, now, nullptr, map);
    }
    dmap_node *find_node(const std::string &key, int64_t now = 0)
    {
        dmap_node *node = nullptr;
        dmap_table_op(key.data(), static_cast<int>(key.size()), &t, DMAP_FIND, &node, nullptr, nullptr, now, nullptr,
                      map);
        return node;
    }
};

// The third argument is the width in bits: 57 is below 2^7 = 128 and 231 is below 2^9 = 512, so
// each result fits the width asked for.
TEST(DmapTableTest, HashPicksTheTopBits)
{
    EXPECT_EQ(dmap_hash("abc", 3, 7), 57u);
    EXPECT_EQ(dmap_hash("abc", 3, 9), 231u);
}

TEST(DmapTableTest, KeysAreFoldedToLowerCase)
{
    StubMap stub;
    Table table(stub.map, 100, -1);
    dmap_entry *none = nullptr;
    // The key is folded when it is stored, so a second ADD that differs only in case lands on the
    // same node.
    EXPECT_EQ(table.op("ABC.Def", DMAP_ADD, &none), DMAP_TABLE_DONE);
    EXPECT_EQ(table.op("abc.def", DMAP_ADD, &none), DMAP_TABLE_EXISTS);
    dmap_node *node = table.find_node("aBc.DeF");
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(node->key, "abc.def");
    EXPECT_EQ(table.t.count, 1);
    EXPECT_EQ(table.op(std::string(DMAP_MAXTEXT + 1, 'k'), DMAP_ADD, &none), DMAP_TABLE_TOOLONG);
}

TEST(DmapTableTest, TimeToLiveEndsAfterItsLastSecond)
{
    StubMap stub;
    Table table(stub.map, 100, 900);
    dmap_entry *none = nullptr;
    // Set at 1000 with a time to live of 900: still found at 1900 = 1000 + 900 and gone at 1901,
    // and that miss both counts as an expiry and removes the node.
    ASSERT_EQ(table.op("k", DMAP_SET, &none, nullptr, 1000), DMAP_TABLE_DONE);
    EXPECT_EQ(table.op("k", DMAP_FIND, &none, nullptr, 1900), DMAP_TABLE_DONE);
    EXPECT_EQ(table.op("k", DMAP_FIND, &none, nullptr, 1901), DMAP_TABLE_NOTFOUND);
    EXPECT_EQ(table.t.expired, 1);
    EXPECT_EQ(table.t.count, 0);
}

TEST(DmapTableTest, NewGenerationMakesNodesStale)
{
    StubMap stub;
    Table table(stub.map, 100, -1);
    dmap_entry *none = nullptr;
    table.op("a", DMAP_SET, &none);
    table.op("b", DMAP_SET, &none);
    ++table.t.generation;
    EXPECT_EQ(table.op("a", DMAP_FIND), DMAP_TABLE_NOTFOUND);
    // A stale node stays until a walk passes it.
    EXPECT_EQ(table.t.count, 1);
}

TEST(DmapTableTest, FullTableRefusesNewKeysOnly)
{
    StubMap stub;
    Table table(stub.map, DMAP_MAX_ATTRS, -1);
    for (int i = 0; i < DMAP_MAX_ATTRS; ++i)
        ASSERT_EQ(table.op("attr" + std::to_string(i), DMAP_ADD), DMAP_TABLE_DONE);
    EXPECT_EQ(table.op("another", DMAP_ADD), DMAP_TABLE_FULL);
    EXPECT_EQ(table.op("attr7", DMAP_ADD), DMAP_TABLE_EXISTS);
    EXPECT_EQ(table.find_node("attr7")->insertion, 7);
}

TEST(DmapTableTest, GrowsAtThe513thNodeAndStopsAt23Bits)
{
    StubMap stub;
    Table table(stub.map, DMAP_MAX_NODES, -1);
    // At 7 bits there are 128 buckets, and 512 nodes is four per bucket, so the 513th node grows
    // the table, here from 7 straight to 9 bits.
    for (int i = 0; i < 512; ++i)
        table.op("n" + std::to_string(i), DMAP_ADD);
    EXPECT_EQ(table.t.bits, 7);
    table.op("n512", DMAP_ADD);
    EXPECT_EQ(table.t.bits, 9);
    for (int i = 0; i < 513; ++i)
        ASSERT_NE(table.find_node("n" + std::to_string(i)), nullptr) << i;
    dmap_table_stats s = dmap_table_statistics(&table.t);
    EXPECT_EQ(s.nodes, 513);
    EXPECT_LE(s.average_chain, 4.0);

    // A 23-bit table with more nodes than 2^25 does not grow again.
    Table big(stub.map, DMAP_MAX_NODES, -1);
    // Re-initialised straight at 23 bits, and count is set by hand to 2^25 + 1, one past four per
    // bucket, so the growth check fires without inserting millions of nodes; the table still stays
    // at 23 bits.
    dmap_table_init(&big.t, DMAP_MAX_NODES, 23, -1);
    big.t.count = (1 << 25) + 1;
    EXPECT_EQ(big.op("one more", DMAP_ADD), DMAP_TABLE_DONE);
    EXPECT_EQ(big.t.bits, 23);
    big.op("one more", DMAP_DELETE);
    big.t.count = 0;
}

TEST(DmapTableTest, SetNoneOverAnEntryReleasesItAndKeepsTheStamp)
{
    StubMap stub;
    Table table(stub.map, 100, 900);
    dmap_entry *e = make_entry(stub.map, 5000, 0);
    dmap_entry *value = e;
    // now is 4000 but the entry was created at 5000: the node's stamp comes from the entry, and
    // the reference count rises from 1 to 2.
    ASSERT_EQ(table.op("d", DMAP_SET, &value, nullptr, 4000), DMAP_TABLE_DONE);
    EXPECT_EQ(e->refcount, 2);
    EXPECT_EQ(table.find_node("d", 5000)->stamp, 5000);  // from the entry, not the call
    value = e;
    table.op("d", DMAP_SET, &value, nullptr, 5001);
    EXPECT_EQ(e->refcount, 2) << "setting the same entry again takes no reference";
    dmap_entry *none = nullptr;
    // Setting no entry over the node drops its reference, 2 to 1, yet the node stays with a null
    // value and the old stamp.
    table.op("d", DMAP_SET, &none, nullptr, 5002);
    EXPECT_EQ(e->refcount, 1);
    dmap_node *node = table.find_node("d", 5002);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->value, nullptr);
    EXPECT_EQ(node->stamp, 5000);
    {
        vex_guard<vex_mutex> guard(stub.map->lock);
        dmap_entry_unref_locked(e, nullptr);
    }
}

TEST(DmapTableTest, EntryOutlivesItsNodesUntilTheLastReference)
{
    StubMap stub;
    Printer printer;
    dmap_set_debug(stub.map, 4);
    auto *table = new Table(stub.map, 100, -1);
    dmap_entry *e = make_entry(stub.map, 0, 0);
    dmap_entry *value = e;
    table->op("a", DMAP_SET, &value);
    value = e;
    table->op("b", DMAP_SET, &value);
    EXPECT_EQ(e->refcount, 3);
    // Clearing drops each node's reference, 3 to 1; the first of those two drops prints the
    // decrement to 2.
    dmap_table_clear(&table->t, &printer, stub.map);
    EXPECT_EQ(e->refcount, 1);
    dmap_release_domain(e, &printer);
    EXPECT_TRUE(printer.saw("Dispose decremented refcount for domain entry entry to 2\n"));
    EXPECT_TRUE(printer.saw("Disposing of domain entry for entry\n"));
    delete table;
}

int freed_user_data = 0;
void count_free(void *) { ++freed_user_data; }

TEST(DmapTableTest, UserDataFoundKeptAndFreedOnDelete)
{
    // The map is built by hand rather than through StubMap, because user_free_fn has to be in the
    // parameters before the map is initialised.
    ldap_client_ops ops{};
    ldap_client client{&ops};
    dmap_params *p = dmap_initialize_parameters();
    p->ldap_client = &client;
    p->user_free_fn = count_free;
    dmap *map = dmap_initialize_domain_map(p, nullptr);
    ASSERT_NE(map, nullptr);
    auto owned = std::make_unique<Table>(map, 100, -1);
    Table &table = *owned;
    int d1 = 1, d2 = 2;
    void *user = &d1;
    freed_user_data = 0;
    EXPECT_EQ(table.op("joe", DMAP_ADD, nullptr, &user), DMAP_TABLE_DONE);
    user = &d2;
    // SET on an existing key, whatever its case, keeps the first data and writes it back through
    // user.
    EXPECT_EQ(table.op("JOE", DMAP_SET, nullptr, &user), DMAP_TABLE_DONE);
    EXPECT_EQ(user, &d1) << "an existing key keeps its data";
    user = nullptr;
    EXPECT_EQ(table.op("Joe", DMAP_FIND, nullptr, &user), DMAP_TABLE_DONE);
    EXPECT_EQ(user, &d1);
    // DELETE clears user and passes the data to user_free_fn once; the second DELETE misses, so
    // deletes and misses each end at 1.
    EXPECT_EQ(table.op("joe", DMAP_DELETE, nullptr, &user), DMAP_TABLE_DONE);
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(freed_user_data, 1);
    EXPECT_EQ(table.op("joe", DMAP_DELETE, nullptr, &user), DMAP_TABLE_NOTFOUND);
    EXPECT_EQ(table.t.deletes, 1);
    EXPECT_EQ(table.t.misses, 1);
    user = &d2;
    table.op("left", DMAP_ADD, nullptr, &user);
    // The Table is destroyed before the map is disposed, and its clear frees the data of "left".
    owned.reset();
    EXPECT_EQ(freed_user_data, 2) << "clearing frees what is left";
    dmap_dispose_domain_map(map, nullptr);
}

TEST(DmapTableTest, CountersAndStatistics)
{
    StubMap stub;
    Table table(stub.map, 101, -1);
    for (int i = 0; i < 10; ++i)
        table.op("k" + std::to_string(i), DMAP_ADD);
    table.op("k1", DMAP_FIND);
    table.op("k2", DMAP_FIND);
    table.op("nope", DMAP_FIND);
    EXPECT_EQ(table.t.inserts, 10);
    EXPECT_EQ(table.t.hits, 2);
    EXPECT_EQ(table.t.misses, 1);
    dmap_table_stats s = dmap_table_statistics(&table.t);
    EXPECT_EQ(s.nodes, 10);
    EXPECT_DOUBLE_EQ(s.capacity_pct, 10.0);
    EXPECT_GE(s.longest_chain, 1);
    EXPECT_GT(s.chains_pct, 0.0);
}

TEST(DmapTableTest, AllocationFailuresLeaveTheTableConsistent)
{
    StubMap stub;
    // The body returns true only when every ADD either succeeded or returned FULL in a run with an
    // injected failure, and exactly t.count keys are found, so no node is lost or counted twice.
    // The 600 keys go past the 512 that trigger growth, so failures can also land during the
    // rehash.
    auto runs = vextest::torture([&](vextest::TortureRun &run) {
        Table table(stub.map, DMAP_MAX_NODES, -1);
        bool ok = true;
        for (int i = 0; i < 600; ++i) {
            int code = table.op("n" + std::to_string(i), DMAP_ADD);
            ok &= code == DMAP_TABLE_DONE || (code == DMAP_TABLE_FULL && run.injected());
        }
        int found = 0;
        for (int i = 0; i < 600; ++i)
            found += table.find_node("n" + std::to_string(i)) != nullptr;
        return ok && found == table.t.count;
    });
    EXPECT_GT(runs.failures, 0);
    EXPECT_EQ(runs.bad, 0);
}

}  // namespace
