#pragma once
// The index of the render blocks kept for an Undo: (layer id, render stamp) to the number of the slot that
// holds the block, in one flat table probed in order. A lookup among a hundred thousand kept blocks reads
// one or two cache lines, and keeping or taking back a block allocates nothing (a map of nodes allocates
// and frees one per block, and an Undo that brings back 10,000 blocks spent most of its lookups on them).

#include <cstddef>
#include <cstdint>
#include <vector>

class KeptBlockIndex {
public:
    static constexpr uint32_t kNone = UINT32_MAX;  // no slot (and the mark of an empty entry)

    // The slot of (id, stamp), or kNone.
    uint32_t Find(uint32_t id, uint64_t stamp) const {
        if (count_ == 0) return kNone;
        for (std::size_t at = Home(id, stamp);; at = (at + 1) & mask_) {
            const Entry& entry = table_[at];
            if (entry.slot == kNone) return kNone;
            if (entry.id == id && entry.stamp == stamp) return entry.slot;
        }
    }

    // The slot stored for (id, stamp), to be read or set; `added` tells whether the entry is new (its
    // slot is then kNone until the caller sets it, which it must).
    uint32_t& Insert(uint32_t id, uint64_t stamp, bool& added) {
        if ((count_ + 1) * 2 > table_.size()) Grow();
        std::size_t at = Home(id, stamp);
        for (;; at = (at + 1) & mask_) {
            Entry& entry = table_[at];
            if (entry.slot == kNone) break;
            if (entry.id == id && entry.stamp == stamp) {
                added = false;
                return entry.slot;
            }
        }
        added = true;
        ++count_;
        table_[at].id = id;
        table_[at].stamp = stamp;
        return table_[at].slot;
    }

    // Removes (id, stamp); false when it is not there. The entries after it in its run move back, so that
    // every lookup still finds its entry before an empty one.
    bool Erase(uint32_t id, uint64_t stamp) {
        if (count_ == 0) return false;
        std::size_t hole = Home(id, stamp);
        for (;; hole = (hole + 1) & mask_) {
            const Entry& entry = table_[hole];
            if (entry.slot == kNone) return false;
            if (entry.id == id && entry.stamp == stamp) break;
        }
        for (std::size_t at = (hole + 1) & mask_; table_[at].slot != kNone; at = (at + 1) & mask_) {
            const std::size_t home = Home(table_[at].id, table_[at].stamp);
            // The entry may fill the hole when its home does not lie in the stretch (hole, at].
            const bool homeBetween = hole <= at ? (home > hole && home <= at) : (home > hole || home <= at);
            if (!homeBetween) {
                table_[hole] = table_[at];
                hole = at;
            }
        }
        table_[hole] = Entry{};
        --count_;
        return true;
    }

    std::size_t size() const { return count_; }
    void clear() {
        std::vector<Entry>().swap(table_);
        mask_ = 0;
        count_ = 0;
    }

private:
    struct Entry {
        uint64_t stamp = 0;
        uint32_t id = 0;
        uint32_t slot = kNone;
    };

    std::size_t Home(uint32_t id, uint64_t stamp) const {
        uint64_t h = stamp ^ (static_cast<uint64_t>(id) * 0x9E3779B97F4A7C15ULL);
        h ^= h >> 31;
        h *= 0xBF58476D1CE4E5B9ULL;
        h ^= h >> 29;
        return static_cast<std::size_t>(h) & mask_;
    }

    // Doubles the table (at least 1,024 entries) and puts every entry back.
    void Grow() {
        std::vector<Entry> old;
        old.swap(table_);
        table_.assign(old.empty() ? 1024 : old.size() * 2, Entry{});
        mask_ = table_.size() - 1;
        for (const Entry& entry : old) {
            if (entry.slot == kNone) continue;
            std::size_t at = Home(entry.id, entry.stamp);
            while (table_[at].slot != kNone) at = (at + 1) & mask_;
            table_[at] = entry;
        }
    }

    std::vector<Entry> table_;  // a power of two in size, at most half full
    std::size_t mask_ = 0;
    std::size_t count_ = 0;
};
