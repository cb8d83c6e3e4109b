// Location records and the owning array that holds them.
#ifndef NVRKIT_LOCATION_INFO_H
#define NVRKIT_LOCATION_INFO_H

#include "nvrkit/arrays.h"
#include "nvrkit/cstring.h"
#include "nvrkit/export.h"

/// One record: a text and two numbers. Allocated one by one with new; an
/// array that holds it deletes it (see CLocationInfoArray).
class NVRKIT_API CLocationInfo {
 public:
  /// Identifies the record; compared exactly (case-sensitive).
  CString strLocation;
  /// Compared by IsExistInArray when asked.
  long long qwValue = 0;
  /// Carried along with the record.
  unsigned int dwValue = 0;

  /// Constant for the host's use (3); nothing in the library reads it.
  static const unsigned int dwMaxErr = 3;
};

/// Owning array of CLocationInfo records in insertion order; entries may be
/// null when a caller stores null with SetAt. Every position is checked.
///
/// Ownership: records added with AddLocation or made by assignment belong
/// to the array; RemoveAll and the destructor delete them. RemoveAt hands the
/// record back to the caller. SetAt neither deletes nor returns the record it
/// replaces. No lock: one array is used by one thread at a time.
class NVRKIT_API CLocationInfoArray {
 public:
  CPtrArray arrLocations;

  /// Empty array.
  CLocationInfoArray();
  /// Deletes every record still held (RemoveAll).
  virtual ~CLocationInfoArray();

  // Copying the pointers would let two arrays delete the same records; the
  // only copy is the deep one below.
  CLocationInfoArray(const CLocationInfoArray&) = delete;
  CLocationInfoArray& operator=(const CLocationInfoArray&) = delete;

  /// Number of entries, null entries included.
  int GetSize();
  /// The entry at `index`; null for a position outside 0 .. size - 1.
  CLocationInfo* GetAt(int index);
  /// Replaces the entry at `index` (0 .. size - 1) without deleting the old
  /// record; any other position changes nothing.
  void SetAt(int index, CLocationInfo* info);
  /// Appends `info` and takes ownership; returns its position, or -1 for a
  /// null argument (nothing added).
  int AddLocation(CLocationInfo* info);
  /// Removes the entry at `index` and returns it, not deleted: the caller
  /// owns it now. Null for a position outside 0 .. size - 1 (nothing changes).
  CLocationInfo* RemoveAt(int index);
  /// Deletes every non-null record in position order, then empties the array.
  void RemoveAll();
  /// 1 when the first non-null entry whose text equals `info`'s exists and,
  /// with `compare_value` non-zero, also has its qwValue; else 0. Later
  /// entries with the same text are not examined. 0 for a null `info`.
  int IsExistInArray(CLocationInfo* info, int compare_value);
  /// Makes this array a deep copy of `other`, skipping its null entries;
  /// the records this array held are deleted first. `other` is unchanged;
  /// assigning an array to itself changes nothing.
  void operator=(CLocationInfoArray& other);
};

#endif
