#include "nvrkit/object.h"

#include <cstdlib>
#include <cstring>

TObject::~TObject() = default;

void TObject::display_status(FILE*, void*, int&, int) {}

TList::TList() : head(nullptr), tail(nullptr), cursor(nullptr) {}

TList::~TList() { clear(); }

namespace {

void append(TList& list, TListNode* node) {
  node->next = nullptr;
  if (list.tail != nullptr) {
    list.tail->next = node;
  } else {
    list.head = node;
  }
  list.tail = node;
}

}  // namespace

bool TList::insert(void* src, int len) {
  // Both allocations are made before either result is looked at. A negative
  // length is an allocation that cannot be satisfied; it is not handed to
  // malloc as a huge size.
  auto* node = static_cast<TListNode*>(malloc(sizeof(TListNode)));
  void* block = len >= 0 ? malloc(static_cast<size_t>(len)) : nullptr;
  if (node == nullptr || block == nullptr) {
    free(node);
    free(block);
    return false;
  }
  if (len > 0) memcpy(block, src, static_cast<size_t>(len));
  node->data = block;
  node->size = len;
  append(*this, node);
  return true;
}

bool TList::insert(void* item) {
  auto* node = static_cast<TListNode*>(malloc(sizeof(TListNode)));
  if (node == nullptr) return false;
  node->data = item;
  node->size = 0;
  append(*this, node);
  return true;
}

bool TList::remove(void* dst) {
  TListNode* node = head;
  if (node == nullptr) return false;
  if (dst != nullptr && node->size > 0) memcpy(dst, node->data, static_cast<size_t>(node->size));
  head = node->next;
  if (head == nullptr) tail = nullptr;
  free(node->data);
  free(node);
  return true;
}

void* TList::remove() {
  TListNode* node = head;
  if (node == nullptr) return nullptr;
  head = node->next;
  if (head == nullptr) tail = nullptr;
  void* data = node->data;
  free(node);
  return data;
}

bool TList::get(void* dst) {
  if (tail == nullptr) return false;
  if (dst != nullptr && tail->size > 0) memcpy(dst, tail->data, static_cast<size_t>(tail->size));
  return true;
}

bool TList::is_empty() { return head == nullptr; }

int TList::count() {
  int n = 0;
  for (TListNode* node = head; node != nullptr; node = node->next) ++n;
  return n;
}

void TList::concatenate(TList* other) {
  if (other == nullptr || other == this || other->head == nullptr) return;
  if (tail != nullptr) {
    tail->next = other->head;
  } else {
    head = other->head;
  }
  tail = other->tail;
  other->head = nullptr;
  other->tail = nullptr;
}

void TList::clear() {
  while (remove(nullptr)) {
  }
}

void TList::del(void* item) {
  TListNode* prev = nullptr;
  for (TListNode* node = head; node != nullptr; prev = node, node = node->next) {
    if (node->data != item) continue;
    if (prev != nullptr) {
      prev->next = node->next;
    } else {
      head = node->next;
    }
    if (tail == node) tail = prev;
    free(node);
    return;
  }
}

// The sessions listed here come from `new` and belong to their callers, so at
// process exit only the list's nodes are released, never an item. The guard
// is defined after SessionList in this file, so it is destroyed first and
// leaves SessionList's own destructor an empty list.
TList SessionList;

namespace {

struct SessionListExitGuard {
  ~SessionListExitGuard() {
    while (!SessionList.is_empty()) SessionList.remove();
    SessionList.cursor = nullptr;
  }
} session_list_exit_guard;

}  // namespace
