// The kept blocks' index against a std::map holding the same entries: every lookup agrees after every
// insert and erase, through growth, long runs of neighbouring entries and runs that wrap past the end of
// the table.

#include "builder/KeptBlockIndex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using Key = std::pair<uint32_t, uint64_t>;

void ExpectSame(const KeptBlockIndex& index, const std::map<Key, uint32_t>& reference, const std::vector<Key>& asked) {
    ASSERT_EQ(index.size(), reference.size());
    for (const Key& key : asked) {
        const auto found = reference.find(key);
        const uint32_t want = found == reference.end() ? KeptBlockIndex::kNone : found->second;
        ASSERT_EQ(index.Find(key.first, key.second), want) << "id " << key.first << " stamp " << key.second;
    }
}

}  // namespace

// Keys of three kinds: random ones; one layer's many renders (one id, consecutive stamps); many layers of
// one stamp. Each in rounds of inserts, erases of a random half (and of keys never inserted), re-inserts
// that keep the first slot, all checked against the map, at sizes that make the table grow several times.
TEST(KeptBlockIndexTest, LookupsAgreeWithAMapThroughInsertsErasesAndGrowth) {
    struct Case {
        const char* name;
        Key (*make)(std::mt19937_64&, uint32_t);
    };
    const Case cases[] = {
        {"random", [](std::mt19937_64& random, uint32_t) { return Key{static_cast<uint32_t>(random()), random()}; }},
        {"one layer's renders", [](std::mt19937_64&, uint32_t n) { return Key{7u, uint64_t{1} + n}; }},
        {"one stamp", [](std::mt19937_64&, uint32_t n) { return Key{n + 1, uint64_t{0xABCDEF}}; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 random(42);
        KeptBlockIndex index;
        std::map<Key, uint32_t> reference;
        std::vector<Key> asked;
        uint32_t next = 0;
        uint32_t made = 0;
        for (int round = 0; round < 6; ++round) {
            for (int k = 0; k < 3000; ++k) {
                const Key key = c.make(random, made++);
                bool added = false;
                uint32_t& slot = index.Insert(key.first, key.second, added);
                ASSERT_EQ(added, reference.count(key) == 0);
                if (added) {
                    slot = next++;
                    reference[key] = slot;
                }
                asked.push_back(key);
            }
            ExpectSame(index, reference, asked);
            // A random half goes, and some keys that are not there.
            std::vector<Key> present;
            for (const auto& [key, slot] : reference) present.push_back(key);
            std::shuffle(present.begin(), present.end(), random);
            for (std::size_t k = 0; k < present.size() / 2; ++k) {
                ASSERT_TRUE(index.Erase(present[k].first, present[k].second));
                reference.erase(present[k]);
            }
            for (int k = 0; k < 100; ++k) {
                const Key absent{static_cast<uint32_t>(random()), random() | 1};
                if (reference.count(absent) == 0) {
                    EXPECT_FALSE(index.Erase(absent.first, absent.second));
                }
            }
            ExpectSame(index, reference, asked);
            // What is still there keeps its slot when it is inserted again.
            for (std::size_t k = present.size() / 2; k < present.size() && k < present.size() / 2 + 200; ++k) {
                bool added = true;
                const uint32_t slot = index.Insert(present[k].first, present[k].second, added);
                EXPECT_FALSE(added);
                EXPECT_EQ(slot, reference.at(present[k]));
            }
        }
        index.clear();
        EXPECT_EQ(index.size(), 0u);
        EXPECT_EQ(index.Find(asked.front().first, asked.front().second), KeptBlockIndex::kNone);
    }
}

// A table kept nearly half full at its smallest size while entries come and go: long runs form and wrap
// past its end, and every erase must leave each run whole.
TEST(KeptBlockIndexTest, RunsThatWrapPastTheEndStayWholeThroughErases) {
    std::mt19937_64 random(7);
    KeptBlockIndex index;
    std::map<Key, uint32_t> reference;
    std::vector<Key> live;
    uint32_t next = 0;
    for (int step = 0; step < 60000; ++step) {
        const bool insert = live.size() < 300 || (live.size() < 500 && random() % 2 == 0);
        if (insert) {
            const Key key{static_cast<uint32_t>(random() % 100000), random() % 4 + 1};
            bool added = false;
            uint32_t& slot = index.Insert(key.first, key.second, added);
            ASSERT_EQ(added, reference.count(key) == 0);
            if (!added) continue;
            slot = next++;
            reference[key] = slot;
            live.push_back(key);
        } else {
            const std::size_t k = random() % live.size();
            ASSERT_TRUE(index.Erase(live[k].first, live[k].second));
            reference.erase(live[k]);
            live[k] = live.back();
            live.pop_back();
        }
        if (step % 97 == 0) ExpectSame(index, reference, live);
    }
    ExpectSame(index, reference, live);
}
