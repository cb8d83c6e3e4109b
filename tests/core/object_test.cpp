/*
 * Checks a linked list that holds two kinds of item: given a length, insert copies the bytes, and
 * without one it stores the caller's pointer with size 0. Items join at the tail and leave from
 * the head, while get reads the tail without removing it. Clearing the list or removing into a
 * buffer passes a stored pointer to free(), whereas remove() without an argument hands it back.
 * Tests that list addresses of local variables therefore have to empty the list themselves before
 * it goes out of scope.
 */
#include "nvrkit/object.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The call passes no buffer size, so the buffer must be large enough for the head item; the items
// read through here are two bytes long.
std::string take_head(TList& list) {
  char buf[16] = {};
  EXPECT_TRUE(list.remove(buf));
  return buf;
}

TEST(TList, FifoOrderWhileGetCopiesTheTail) {
  TList list;
  EXPECT_EQ(0, list.count());
  EXPECT_TRUE(list.is_empty());
  // Length 2 covers the letter and its terminating zero, so what is copied out can be compared as
  // a C string.
  for (const char* s : {"A", "B", "C"}) ASSERT_TRUE(list.insert(const_cast<char*>(s), 2));
  char last[4] = {};
  ASSERT_TRUE(list.get(last));
  EXPECT_STREQ("C", last);
  EXPECT_EQ(3, list.count());
  EXPECT_EQ("A", take_head(list));
  EXPECT_EQ("B", take_head(list));
  ASSERT_TRUE(list.get(last));
  EXPECT_STREQ("C", last);
  EXPECT_EQ("C", take_head(list));
  EXPECT_TRUE(list.is_empty());
  // Tail has to be reset along with the last node; otherwise the next insert would link onto freed
  // memory.
  EXPECT_EQ(nullptr, list.tail);
  EXPECT_FALSE(list.remove(last));
  EXPECT_FALSE(list.get(last));
  EXPECT_EQ(nullptr, list.remove());
}

TEST(TList, CopyItemIsTheListsOwnCopy) {
  TList list;
  char text[] = "camera";
  ASSERT_TRUE(list.insert(text, sizeof text));
  // Had the list kept the pointer instead of a copy, get would now return "Xamera".
  text[0] = 'X';
  char out[sizeof text] = {};
  ASSERT_TRUE(list.get(out));
  EXPECT_STREQ("camera", out);
  EXPECT_NE(static_cast<void*>(text), list.head->data);
  EXPECT_EQ(static_cast<int>(sizeof text), list.head->size);
}

TEST(TList, NegativeLengthFailsAndLeavesTheListUnchanged) {
  TList list;
  char a[] = "a";
  ASSERT_TRUE(list.insert(a, 2));
  EXPECT_FALSE(list.insert(a, -1));
  EXPECT_EQ(1, list.count());
  EXPECT_EQ(list.head, list.tail);
}

TEST(TList, RemoveIntoBufferFreesAReferenceItemAndCopiesNothing) {
  TList list;
  // The item must come from malloc because the list releases it with free(). Its recorded size is
  // 0, so there is nothing to copy and dst keeps its text.
  char* item = static_cast<char*>(malloc(8));
  strcpy(item, "owned");
  ASSERT_TRUE(list.insert(item));
  EXPECT_EQ(0, list.head->size);
  char dst[8] = "keep";
  ASSERT_TRUE(list.remove(dst));  // hands `item` to free(); ASan/valgrind see a leak otherwise
  EXPECT_STREQ("keep", dst);
  EXPECT_TRUE(list.is_empty());
}

TEST(TList, RemoveWithoutArgumentHandsTheDataToTheCaller) {
  TList list;
  int value = 7;
  ASSERT_TRUE(list.insert(&value));
  EXPECT_EQ(&value, list.remove());
  EXPECT_TRUE(list.is_empty());
  EXPECT_EQ(nullptr, list.tail);
}

TEST(TList, DelOfTheTailMakesThePredecessorTheTail) {
  TList list;
  int a = 1, b = 2, c = 3;
  list.insert(&a);
  list.insert(&b);
  // Tail must step back to the node of a. If it still named the removed node, c would be attached
  // there and could not be reached from head.
  list.del(&b);
  EXPECT_EQ(&a, list.tail->data);
  list.insert(&c);
  EXPECT_EQ(&a, list.remove());
  EXPECT_EQ(&c, list.remove());
  EXPECT_TRUE(list.is_empty());
}

TEST(TList, DelRemovesOnlyTheFirstOccurrenceAndIgnoresUnknownItems) {
  TList list;
  int a = 1, b = 2, other = 9;
  list.insert(&a);
  list.insert(&b);
  list.insert(&a);
  list.del(&other);
  EXPECT_EQ(3, list.count());
  // Items are matched by address, starting at the head: from a, b, a the first a goes and b, a
  // remains.
  list.del(&a);
  EXPECT_EQ(2, list.count());
  EXPECT_EQ(&b, list.head->data);
  EXPECT_EQ(&a, list.tail->data);
  list.del(&a);
  list.del(&b);
  EXPECT_TRUE(list.is_empty());
  EXPECT_EQ(nullptr, list.tail);
}

TEST(TList, ConcatenateMovesNodesAndEmptiesTheSource) {
  struct Case {
    int target_items, source_items;
  };
  for (Case c : {Case{0, 0}, Case{2, 0}, Case{0, 2}, Case{2, 3}}) {
    SCOPED_TRACE(std::to_string(c.target_items) + "+" + std::to_string(c.source_items));
    TList target, source;
    int values[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    for (int i = 0; i < c.target_items; ++i) target.insert(&values[i]);
    // Source items start at values[4], apart from the target's, so the tail address tells which
    // list it came from. For 2+3 it must be &values[6].
    for (int i = 0; i < c.source_items; ++i) source.insert(&values[4 + i]);
    TListNode* source_head = source.head;
    target.concatenate(&source);
    EXPECT_EQ(c.target_items + c.source_items, target.count());
    EXPECT_TRUE(source.is_empty());
    EXPECT_EQ(nullptr, source.tail);
    if (c.source_items > 0) {
      EXPECT_EQ(&values[4 + c.source_items - 1], target.tail->data);
      // With an empty target the source's first node itself becomes the head, which shows that
      // nodes are moved and not copied.
      if (c.target_items == 0) {
        EXPECT_EQ(source_head, target.head);
      }
    }
    while (!target.is_empty()) target.remove();  // the values are not the C allocator's
  }
}

TEST(TList, ClearReleasesCopiesAndReferenceItems) {
  TList list;
  list.clear();
  EXPECT_TRUE(list.is_empty());
  char bytes[] = "copy";
  list.insert(bytes, sizeof bytes);
  // strdup allocates with malloc, as a reference item needs when clear() hands it to free().
  list.insert(strdup("reference"));
  list.clear();  // the leak checkers prove both items are released
  EXPECT_EQ(0, list.count());
  EXPECT_EQ(nullptr, list.head);
  EXPECT_EQ(nullptr, list.tail);
}

TEST(TList, CursorIsNullAndUntouchedByOperations) {
  TList list;
  EXPECT_EQ(nullptr, list.cursor);
  int a = 0;
  list.insert(&a);
  TListNode* walker_position = list.head;
  list.cursor = walker_position;
  list.insert(&a);
  EXPECT_EQ(walker_position, list.cursor) << "insert moved the cursor";
  // Both nodes hold &a, so the first match is the node under the cursor. From here on the cursor
  // dangles and may be compared but not followed.
  list.del(&a);  // removes the node the cursor names: the cursor is the walker's business
  EXPECT_EQ(walker_position, list.cursor) << "del moved the cursor";
  list.cursor = nullptr;
  // Takes out the second &a, so that the list does not pass a local variable's address to free()
  // at the end of the scope.
  list.remove();
}

struct StaticSession {
  char bytes[64];
};
// Static storage and operator new give two kinds of session that free() must not receive.
StaticSession static_sessions[3];
// Volatile: the store must stay, so a leak checker sees the session still
// held by its owner at exit rather than lost.
StaticSession* volatile heap_session = nullptr;

// EXPECT_EXIT runs the block in a child process, so the global list of the test process stays as
// it was. The child calls exit and not _exit because the cleanup under test happens in the static
// destructors.
TEST(SessionListDeathTest, ExitReleasesNodesButNeverTheCallersSessions) {
  // A session still listed at exit is not the C allocator's: handing it to
  // free() would crash the host (or be reported by the sanitizers).
  EXPECT_EXIT(
      {
        for (StaticSession& s : static_sessions) SessionList.insert(&s);
        heap_session = new StaticSession;
        SessionList.insert(heap_session);
        exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
