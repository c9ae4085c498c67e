#pragma once
// Insertion-ordered containers for the controller's per-stream and
// per-destination bookkeeping. Iteration runs in the order in which keys were
// first inserted ("stream_2" before "stream_10"); erasing a key keeps the order
// of the others. Lookups are linear: these maps hold a handful of streams and
// destinations, where a scan of a small vector beats any tree or hash.
#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qh {

template <class K, class V>
class OrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (auto& item : items) insert_or_assign(item.first, item.second);
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(const K& key) {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == key; });
  }
  const_iterator find(const K& key) const {
    return std::find_if(items_.begin(), items_.end(), [&](const value_type& e) { return e.first == key; });
  }
  bool contains(const K& key) const { return find(key) != end(); }

  // The value for `key`, default-constructed and appended when absent.
  V& operator[](const K& key) {
    auto it = find(key);
    if (it != end()) return it->second;
    items_.emplace_back(key, V{});
    return items_.back().second;
  }
  V& at(const K& key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at");
    return it->second;
  }
  const V& at(const K& key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("OrderedMap::at");
    return it->second;
  }
  // A pointer to the value, or nullptr when absent.
  V* get(const K& key) {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(const K& key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }

  // Replaces the value of an existing key in place (its position is kept).
  V& insert_or_assign(const K& key, V value) {
    auto it = find(key);
    if (it != end()) {
      it->second = std::move(value);
      return it->second;
    }
    items_.emplace_back(key, std::move(value));
    return items_.back().second;
  }

  // Removes `key`; returns how many entries went (0 or 1).
  size_t erase(const K& key) {
    auto it = find(key);
    if (it == end()) return 0;
    items_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) { return items_.erase(it); }

  // Takes the value out (as Python's dict.pop with a default of none).
  std::pair<bool, V> pop(const K& key) {
    auto it = find(key);
    if (it == end()) return {false, V{}};
    V value = std::move(it->second);
    items_.erase(it);
    return {true, std::move(value)};
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& e : items_) out.push_back(e.first);
    return out;
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  std::vector<value_type> items_;
};

template <class K>
class OrderedSet {
 public:
  using const_iterator = typename std::vector<K>::const_iterator;

  OrderedSet() = default;
  OrderedSet(std::initializer_list<K> items) {
    for (auto& k : items) insert(k);
  }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }
  bool contains(const K& key) const { return std::find(items_.begin(), items_.end(), key) != items_.end(); }

  // True when the key was new.
  bool insert(const K& key) {
    if (contains(key)) return false;
    items_.push_back(key);
    return true;
  }
  size_t erase(const K& key) {
    auto it = std::find(items_.begin(), items_.end(), key);
    if (it == items_.end()) return 0;
    items_.erase(it);
    return 1;
  }
  std::vector<K> values() const { return items_; }

  friend bool operator==(const OrderedSet& a, const OrderedSet& b) { return a.items_ == b.items_; }

 private:
  std::vector<K> items_;
};

// A map from media name ("video", "audio") to a value.
template <class V>
using MediaMap = OrderedMap<std::string, V>;

}  // namespace qh
