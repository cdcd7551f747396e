#pragma once

// An ordered list of values, as the platform hands lists to its callers.

#include <cstddef>
#include <vector>

namespace tulkan {

template <typename T>
class Vector {
 public:
  size_t size() const { return items_.size(); }
  /// Item i; i must be below size().
  const T& operator[](size_t i) const { return items_[i]; }
  void add(T item) { items_.push_back(std::move(item)); }

 private:
  std::vector<T> items_;
};

}  // namespace tulkan
