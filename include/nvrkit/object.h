// Object root of the library's classes, and the singly linked list.
#ifndef NVRKIT_OBJECT_H
#define NVRKIT_OBJECT_H

#include <cstdio>

#include "nvrkit/export.h"

/// Root of every library class with virtual operations: a virtual destructor
/// and one diagnostic hook. Virtual slots: the two destructors, then
/// display_status.
class NVRKIT_API TObject {
 public:
  virtual ~TObject();
  /// Diagnostic hook for subclasses; the root implementation does nothing.
  virtual void display_status(FILE* out, void* context, int& state, int level);
};

/// One node of a TList. `data` is the list's own copy (copy item) or the
/// caller's pointer (reference item, `size` 0).
struct TListNode {
  void* data;
  int size;
  TListNode* next;
};

/// Singly linked first-in, first-out list. Items are appended at the tail
/// and taken from the head. No operation locks; nodes and copies come from
/// the C allocator.
///
/// Ownership: a copy item's bytes belong to the list. A reference item's
/// pointer belongs to the caller, but remove(void*), clear() and the
/// destructor hand it to free(); take such items out with remove() or del()
/// first when free() must not see them.
class NVRKIT_API TList : public TObject {
 public:
  TListNode* head;
  TListNode* tail;
  /// Walk position for code outside the class; no TList operation uses it.
  TListNode* cursor;

  TList();
  ~TList() override;

  /// Appends a copy of `len` bytes of `src`. False (list unchanged) when an
  /// allocation fails, which includes a negative `len`.
  bool insert(void* src, int len);
  /// Appends a reference item. False only when the node cannot be allocated.
  bool insert(void* item);
  /// Takes the head item: copies its bytes into `dst` (when not null; none
  /// for a reference item), then releases its data and node. False if empty.
  bool remove(void* dst);
  /// Unlinks the head node and returns its data, which the caller now owns.
  /// Null on an empty list.
  void* remove();
  /// Copies the bytes of the last (most recently appended) item into `dst`.
  /// False on an empty list.
  bool get(void* dst);
  bool is_empty();
  int count();
  /// Moves every node of `other` behind this list's tail; `other` becomes
  /// empty. Nothing happens when `other` is empty.
  void concatenate(TList* other);
  /// Releases every node and every item's data, reference items included.
  void clear();
  /// Unlinks the first node whose data is `item`, releasing the node only.
  void del(void* item);
};

/// The process-wide list of TCP sessions watched by Select(). At process exit
/// only its nodes are released: the sessions belong to their callers.
extern NVRKIT_API TList SessionList;

#endif
