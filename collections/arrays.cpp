#include "nvrkit/arrays.h"

namespace {

// Positions are int throughout; a size beyond INT_MAX is not representable.
template <typename T>
bool in_range(const std::vector<T>& v, int index) {
  return index >= 0 && static_cast<size_t>(index) < v.size();
}

}  // namespace

CPtrArray::CPtrArray() = default;

int CPtrArray::Add(void* item) {
  items.push_back(item);
  return static_cast<int>(items.size() - 1);
}

void* CPtrArray::GetAt(int index) {
  return in_range(items, index) ? items[static_cast<size_t>(index)] : nullptr;
}

void CPtrArray::SetAt(int index, void* item) {
  if (in_range(items, index)) items[static_cast<size_t>(index)] = item;
}

int CPtrArray::GetSize() { return static_cast<int>(items.size()); }

void CPtrArray::RemoveAt(int index) {
  if (in_range(items, index)) items.erase(items.begin() + index);
}

void CPtrArray::RemoveAll() { items.clear(); }

CStringArray::CStringArray() = default;

int CStringArray::Add(CString& text) {
  items.push_back(text);
  return static_cast<int>(items.size() - 1);
}

CString CStringArray::GetAt(int index) {
  if (!in_range(items, index)) return CString();
  return items[static_cast<size_t>(index)];
}

int CStringArray::GetSize() { return static_cast<int>(items.size()); }

void CStringArray::RemoveAt(int index) {
  if (in_range(items, index)) items.erase(items.begin() + index);
}
