// A growing array of plain values, on the C heap: no exceptions, so the
// Windows build links none of the C++ run time's unwinding (which is built
// for later processors than the 486), and a failed allocation is a flag
// the caller reports rather than the end of the run.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T>
struct GrowingArray {
  static_assert(std::is_trivially_copyable_v<T>, "the array moves its items as bytes");
  T* items = nullptr;
  std::size_t count = 0;
  std::size_t capacity = 0;
  bool failed = false;  // an allocation failed: an item was not added

  T* begin() const { return items; }
  T* end() const { return items + count; }
};

// Room for at least wanted items; false (and failed set) when memory runs out.
template <typename T>
bool reserve_items(GrowingArray<T>& array, std::size_t wanted) {
  if (wanted <= array.capacity) return true;
  std::size_t capacity = array.capacity < 16 ? 16 : array.capacity;
  while (capacity < wanted) {
    if (capacity > SIZE_MAX / 2 / sizeof(T)) {
      array.failed = true;
      return false;
    }
    capacity *= 2;
  }
  void* grown = std::realloc(array.items, capacity * sizeof(T));
  if (grown == nullptr) {
    array.failed = true;
    return false;
  }
  array.items = static_cast<T*>(grown);
  array.capacity = capacity;
  return true;
}

template <typename T>
bool append_item(GrowingArray<T>& array, const T& item) {
  if (array.count == SIZE_MAX || !reserve_items(array, array.count + 1)) return false;
  std::memcpy(static_cast<void*>(array.items + array.count), &item, sizeof(T));
  ++array.count;
  return true;
}

// Grows the array to count items, the new ones zero-filled.
template <typename T>
bool grow_to(GrowingArray<T>& array, std::size_t count) {
  if (count <= array.count) return true;
  if (!reserve_items(array, count)) return false;
  std::memset(static_cast<void*>(array.items + array.count), 0, (count - array.count) * sizeof(T));
  array.count = count;
  return true;
}

template <typename T>
void release_items(GrowingArray<T>& array) {
  std::free(array.items);
  array = GrowingArray<T>{};
}
