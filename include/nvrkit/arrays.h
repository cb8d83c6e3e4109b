// Growable arrays of untyped pointers and of CString values.
#ifndef NVRKIT_ARRAYS_H
#define NVRKIT_ARRAYS_H

#include <vector>

#include "nvrkit/cstring.h"
#include "nvrkit/export.h"

/// Pointers in insertion order. The array never allocates, copies or frees
/// the pointed objects. No lock: one array is used by one thread at a time.
/// Growth failure propagates as std::bad_alloc with the contents unchanged.
class NVRKIT_API CPtrArray {
 public:
  std::vector<void*> items;

  /// Empty array.
  CPtrArray();
  /// Appends `item`; returns its position (the size before the call).
  int Add(void* item);
  /// The pointer at `index`; null for a position outside 0 .. size - 1.
  void* GetAt(int index);
  /// Replaces the pointer at `index` (0 .. size - 1); any other position
  /// changes nothing. The array never grows through this call.
  void SetAt(int index, void* item);
  /// The number of pointers.
  int GetSize();
  /// Removes the pointer at `index`, moving the later ones down. A position
  /// outside 0 .. size - 1 changes nothing.
  void RemoveAt(int index);
  /// Size becomes 0; the pointed objects are not touched.
  void RemoveAll();
};

/// CString values in insertion order, owned by the array (copies in, text
/// only). No lock: one array is used by one thread at a time.
class NVRKIT_API CStringArray {
 public:
  std::vector<CString> items;

  /// Empty array.
  CStringArray();
  /// Appends a copy of `text` (unchanged); returns its position (the size
  /// before the call).
  int Add(CString& text);
  /// A copy of the string at `index`; changing it leaves the array as it
  /// was. An empty text for a position outside 0 .. size - 1.
  CString GetAt(int index);
  /// The number of strings.
  int GetSize();
  /// Removes and destroys the string at `index`, moving the later ones down.
  /// A position outside 0 .. size - 1 changes nothing.
  void RemoveAt(int index);
};

#endif
