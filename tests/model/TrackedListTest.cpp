// The project's change-tracking list: which operations mark one element, which mark nothing and which
// leave the whole list untracked.

#include "model/TrackedList.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using List = TrackedList<int>;

// What an operation leaves behind on a tracked list of {10, 11, 12, 13}.
enum class After { Nothing, Marked, Untracked };

// One row of the table: op runs on a fresh tracked list of four elements. The indices in marked
// refer to the list as op leaves it, so an appended element is index 4, and they must be in
// ascending order because the check collects them that way.
struct Case {
    const char* what;
    std::function<void(List&)> op;
    After after;
    std::vector<std::size_t> marked;  // After::Marked: exactly these indices
};

// A function that takes the list as a writable vector, as many older helpers do.
void Append(std::vector<int>& items) {
    // The growth happens on the plain vector, out of the list's sight. What the list can react to
    // is being handed out as a writable vector, so that alone has to end the tracking.
    items.push_back(99);
}
int Sum(const std::vector<int>& items) {
    int sum = 0;
    for (const int v : items) sum += v;
    return sum;
}

TEST(TrackedList, EachOperationMarksWhatItMayChange) {
    const std::vector<Case> cases = {
        {"const operator[]", [](List& l) { EXPECT_EQ(std::as_const(l)[2], 12); }, After::Nothing, {}},
        {"const at, front, back", [](List& l) {
             // A const reference selects the const overloads. Called on l itself, at, front and
             // back would mark elements 1, 0 and 3, as the rows for the writable forms show.
             const List& c = l;
             EXPECT_EQ(c.at(1) + c.front() + c.back(), 11 + 10 + 13);
         }, After::Nothing, {}},
        {"const iteration", [](List& l) {
             int sum = 0;
             for (const int v : std::as_const(l)) sum += v;
             EXPECT_EQ(sum, 46);
         }, After::Nothing, {}},
        {"cbegin, cend, find", [](List& l) { EXPECT_NE(std::find(l.cbegin(), l.cend(), 12), l.cend()); },
         After::Nothing, {}},
        {"size, empty, capacity, reserve", [](List& l) {
             // Reserving may move the storage but changes no element and no index, so the marks
             // have to survive it.
             l.reserve(100);
             EXPECT_EQ(l.size(), 4u);
             EXPECT_FALSE(l.empty());
             EXPECT_GE(l.capacity(), 100u);
         }, After::Nothing, {}},
        {"read as const vector&", [](List& l) { EXPECT_EQ(Sum(l), 46); }, After::Nothing, {}},
        {"copy out", [](List& l) {
             std::vector<int> copy = l;
             EXPECT_EQ(copy.size(), 4u);
         }, After::Nothing, {}},
        {"comparison", [](List& l) { EXPECT_TRUE(l == std::vector<int>({10, 11, 12, 13})); }, After::Nothing, {}},
        {"operator[]", [](List& l) { l[2] = 5; }, After::Marked, {2}},
        {"operator[] read through a writable list", [](List& l) { EXPECT_EQ(l[1], 11); }, After::Marked, {1}},
        {"at", [](List& l) { l.at(3) += 1; }, After::Marked, {3}},
        {"front and back", [](List& l) {
             // With four elements, front is index 0 and back is index 3; the two in the middle
             // must stay unmarked.
             l.front() = 1;
             l.back() = 2;
         }, After::Marked, {0, 3}},
        {"push_back", [](List& l) { l.push_back(7); }, After::Marked, {4}},
        {"emplace_back", [](List& l) { l.emplace_back(8); }, After::Marked, {4}},
        {"pop_back then push_back", [](List& l) {
             // The list shrinks to three, so the new 9 lands at index 3 where 13 was. Without a
             // mark there it would pass for the unchanged element.
             l.pop_back();
             l.push_back(9);
         }, After::Marked, {3}},
        {"pop_back", [](List& l) { l.pop_back(); }, After::Nothing, {}},
        {"non-const begin/end", [](List& l) { std::sort(l.begin(), l.end()); }, After::Untracked, {}},
        {"range-for over a writable list", [](List& l) {
             // The loop takes the non-const begin and end. Writes through those iterators can't be
             // told apart from reads, so the list gives up tracking as a whole instead of marking
             // elements.
             for (int& v : l) v += 1;
         }, After::Untracked, {}},
        {"non-const data", [](List& l) { l.data()[0] = 3; }, After::Untracked, {}},
        {"insert", [](List& l) { l.insert(l.cbegin(), 1); }, After::Untracked, {}},
        {"erase", [](List& l) { l.erase(l.cbegin() + 1); }, After::Untracked, {}},
        {"resize", [](List& l) { l.resize(6); }, After::Untracked, {}},
        {"clear", [](List& l) { l.clear(); }, After::Untracked, {}},
        {"assign", [](List& l) { l.assign(3, 1); }, After::Untracked, {}},
        {"swap with a vector", [](List& l) {
             std::vector<int> other = {1, 2, 3, 4};
             l.swap(other);
         }, After::Untracked, {}},
        {"copy-assign", [](List& l) { l = List{1, 2, 3, 4}; }, After::Untracked, {}},
        {"assign a vector", [](List& l) { l = std::vector<int>{1, 2, 3, 4}; }, After::Untracked, {}},
        {"passed as a writable vector", [](List& l) { Append(l); }, After::Untracked, {}},
        {"Writable", [](List& l) { l.Writable()[0] = 4; }, After::Untracked, {}},
    };
    for (const Case& c : cases) {
        // Each row gets its own list, so marks or a lost tracking state can't carry over to the
        // next row.
        List list{10, 11, 12, 13};
        EXPECT_TRUE(list.IsUntracked()) << "a new list is untracked";
        list.StartTracking(7);
        ASSERT_FALSE(list.IsUntracked());
        c.op(list);
        // Checked ahead of the branch: the base number given to StartTracking stays readable even
        // after an operation that ends the tracking.
        EXPECT_EQ(list.TrackingBase(), 7u) << c.what;
        if (c.after == After::Untracked) {
            EXPECT_TRUE(list.IsUntracked()) << c.what;
            continue;
        }
        ASSERT_FALSE(list.IsUntracked()) << c.what;
        // Touched also answers true for an element beyond the marks. Without this check the
        // push_back rows could pass at index 4 although no mark was made.
        EXPECT_TRUE(list.MarksComplete()) << c.what;
        std::vector<std::size_t> marked;
        // The loop runs over the size after the operation, so an element removed by pop_back shows
        // up as no mark at all.
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list.Touched(i)) marked.push_back(i);
        }
        EXPECT_EQ(marked, c.marked) << c.what;
    }
}

TEST(TrackedList, StartTrackingClearsTheMarksAndCopiesAreUntracked) {
    List list{1, 2, 3};
    list.StartTracking(1);
    // Marks index 0, and the push_back after it marks index 3. The second StartTracking must drop
    // both while the values 5, 2, 3, 4 stay.
    list[0] = 5;
    list.push_back(4);
    list.StartTracking(2);
    EXPECT_EQ(list.TrackingBase(), 2u);
    for (std::size_t i = 0; i < list.size(); ++i) EXPECT_FALSE(list.Touched(i)) << i;
    EXPECT_EQ(list, (List{5, 2, 3, 4}));

    List copy = list;
    EXPECT_TRUE(copy.IsUntracked());
    EXPECT_FALSE(list.IsUntracked());
    List moved = std::move(list);
    EXPECT_TRUE(moved.IsUntracked());
    EXPECT_TRUE(list.IsUntracked());  // NOLINT: the moved-from list is valid and untracked
}

TEST(TrackedList, AWritableVectorTakenThenGrownLeavesTheMarksIncomplete) {
    // A reference taken while untracked and used after tracking started: the list notices the size.
    List list{1, 2};
    // Taken before StartTracking, so handing out the reference can't end the tracking that starts
    // afterwards.
    std::vector<int>& items = list;
    list.StartTracking(3);
    items.push_back(3);
    EXPECT_FALSE(list.MarksComplete());
    EXPECT_TRUE(list.Touched(2)) << "an element beyond the marks counts as changed";
}

TEST(TrackedList, MarksFromSeveralThreadsAreAllKept) {
    TrackedList<std::string> list(4000);
    list.StartTracking(1);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&list, t] {
            // Thread t writes t, t + 8, t + 16 and so on, so no element is written twice, yet
            // neighbours such as 0, 1, 2 and 3 belong to different threads. A mark lost between
            // threads shows up as an untouched index whose remainder by 8 is below 4.
            for (std::size_t i = static_cast<std::size_t>(t); i < list.size(); i += 8) list[i] = "x";
        });
    }
    // The marks are read only once every writer has ended; the threads also hold a reference to
    // list.
    for (std::thread& worker : workers) worker.join();
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list.Touched(i), i % 8 < 4) << i;
    }
}

// A removal through KeepOnly, for each pattern, from a tracked list of 0..7 with 2 and 5 marked: the kept
// elements keep their order, their marks and their index in the snapshot; the list stays tracked, and an
// element added after is marked with no base index. An untracked list only loses the elements.
TEST(TrackedList, KeepOnlyKeepsTheTrackingOfTheElementsItKeeps) {
    const std::vector<std::vector<uint8_t>> patterns = {
        {1, 1, 1, 1, 1, 1, 1, 1},  // nothing removed
        {0, 0, 0, 0, 1, 1, 1, 1},  // the first half
        {1, 1, 1, 1, 0, 0, 0, 0},  // the later half
        {1, 0, 1, 0, 1, 0, 1, 0},  // every other
        {1, 1, 1, 0, 1, 1, 1, 1},  // a single one
        {0, 0, 0, 0, 0, 0, 0, 0},  // all
    };
    for (std::size_t p = 0; p < patterns.size(); ++p) {
        const std::vector<uint8_t>& keep = patterns[p];
        List list{0, 1, 2, 3, 4, 5, 6, 7};
        list.StartTracking(4);
        // Writing the value already there still marks the element. It also keeps each value equal
        // to its starting index, which lets the checks below use expected[i] as the base index.
        list[2] = 2;
        list[5] = 5;
        // Removed twice over: the second removal composes with the first.
        list.KeepOnly(keep);
        // Sized to what the first removal left. When that removed everything there is no first
        // entry to clear, and KeepOnly gets an empty pattern.
        std::vector<uint8_t> keepFirst(list.size(), 1);
        if (!keepFirst.empty()) keepFirst[0] = 0;
        list.KeepOnly(keepFirst);
        std::vector<int> expected;
        for (int i = 0; i < 8; ++i) {
            if (keep[static_cast<std::size_t>(i)] != 0) expected.push_back(i);
        }
        // Mirrors the second removal. For the "every other" pattern 0, 2, 4, 6 becomes 2, 4, 6:
        // the base indices are then 2, 4 and 6, and only new index 0 is touched.
        if (!expected.empty()) expected.erase(expected.begin());
        ASSERT_EQ(list.Items(), expected) << p;
        EXPECT_FALSE(list.IsUntracked()) << p;
        EXPECT_TRUE(list.MarksComplete()) << p;
        EXPECT_EQ(list.TrackingBase(), 4u) << p;
        for (std::size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list.BaseIndex(i), static_cast<std::size_t>(expected[i])) << p << ": " << i;
            EXPECT_EQ(list.Touched(i), expected[i] == 2 || expected[i] == 5) << p << ": " << i;
        }
        list.push_back(8);
        EXPECT_TRUE(list.MarksComplete()) << p;
        EXPECT_TRUE(list.Touched(list.size() - 1)) << p;
        EXPECT_EQ(list.BaseIndex(list.size() - 1), List::kNoBase) << p;
        list.pop_back();
        EXPECT_TRUE(list.MarksComplete()) << p;
        // Starting again makes the current order the new base, so base indices that were 2, 4, 6
        // become 0, 1, 2.
        list.StartTracking(5);
        for (std::size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list.BaseIndex(i), i) << p << ": " << i;

        List untracked{0, 1, 2, 3, 4, 5, 6, 7};
        untracked.KeepOnly(keep);
        EXPECT_TRUE(untracked.IsUntracked()) << p;
        EXPECT_EQ(untracked.size(), static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1))) << p;
    }
}

}  // namespace
