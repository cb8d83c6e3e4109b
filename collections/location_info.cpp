#include "nvrkit/location_info.h"

#include <memory>

// The in-class initialiser gives the value; this is the one definition, the
// exported data symbol.
const unsigned int CLocationInfo::dwMaxErr;

CLocationInfoArray::CLocationInfoArray() = default;

CLocationInfoArray::~CLocationInfoArray() { RemoveAll(); }

int CLocationInfoArray::GetSize() { return arrLocations.GetSize(); }

CLocationInfo* CLocationInfoArray::GetAt(int index) {
  if (index < 0 || index >= arrLocations.GetSize()) return nullptr;
  return static_cast<CLocationInfo*>(arrLocations.GetAt(index));
}

void CLocationInfoArray::SetAt(int index, CLocationInfo* info) {
  if (index < 0 || index >= arrLocations.GetSize()) return;
  arrLocations.SetAt(index, info);
}

int CLocationInfoArray::AddLocation(CLocationInfo* info) {
  if (info == nullptr) return -1;
  return arrLocations.Add(info);
}

CLocationInfo* CLocationInfoArray::RemoveAt(int index) {
  if (index < 0 || index >= arrLocations.GetSize()) return nullptr;
  auto* info = static_cast<CLocationInfo*>(arrLocations.GetAt(index));
  arrLocations.RemoveAt(index);
  return info;
}

void CLocationInfoArray::RemoveAll() {
  for (int i = 0; i < arrLocations.GetSize(); ++i) delete static_cast<CLocationInfo*>(arrLocations.GetAt(i));
  arrLocations.RemoveAll();
}

int CLocationInfoArray::IsExistInArray(CLocationInfo* info, int compare_value) {
  if (info == nullptr) return 0;
  for (int i = 0; i < arrLocations.GetSize(); ++i) {
    auto* entry = static_cast<CLocationInfo*>(arrLocations.GetAt(i));
    if (entry == nullptr || !(entry->strLocation == info->strLocation)) continue;
    if (compare_value == 0) return 1;
    return entry->qwValue == info->qwValue ? 1 : 0;
  }
  return 0;
}

void CLocationInfoArray::operator=(CLocationInfoArray& other) {
  // Emptying first would delete the very records that are to be copied.
  if (this == &other) return;
  RemoveAll();
  for (int i = 0; i < other.arrLocations.GetSize(); ++i) {
    auto* entry = static_cast<CLocationInfo*>(other.arrLocations.GetAt(i));
    if (entry == nullptr) continue;
    // Held by unique_ptr until the array has taken it, so a failed append
    // does not lose the record.
    auto copy = std::make_unique<CLocationInfo>();
    copy->strLocation = entry->strLocation;
    copy->qwValue = entry->qwValue;
    copy->dwValue = entry->dwValue;
    AddLocation(copy.get());
    copy.release();
  }
}
