#pragma once
// Insertion-ordered containers for the controller's per-stream and
// per-destination bookkeeping. Iteration runs in the order in which keys were
// first inserted ("stream_2" before "stream_10"); erasing a key keeps the order
// of the others. OrderedMap's and OrderedSet's lookups are linear: they hold a
// handful of destinations, tracks or media, where a scan of a small vector
// beats any tree or hash. What is keyed by ingest stream uses the indexed
// forms below.
#include <algorithm>
#include <cstddef>
#include <iterator>
#include <list>
#include <stdexcept>
#include <string>
#include <unordered_map>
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

// The same orders for a map or set that may hold as many keys as there are
// ingest connections (a burst of them opens hundreds): a lookup, an insertion
// and an erasure each take the same time however many keys it holds. Walks
// run in the order keys were first inserted, as OrderedMap's do.
template <class K, class V>
class IndexedOrderedMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::list<value_type>::iterator;
  using const_iterator = typename std::list<value_type>::const_iterator;

  IndexedOrderedMap() = default;
  // The index points into the list: a copy indexes its own list.
  IndexedOrderedMap(const IndexedOrderedMap& other) { *this = other; }
  IndexedOrderedMap& operator=(const IndexedOrderedMap& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& [key, value] : other) insert_or_assign(key, value);
    return *this;
  }
  IndexedOrderedMap(IndexedOrderedMap&&) noexcept = default;  // list nodes, and so the index, stay valid
  IndexedOrderedMap& operator=(IndexedOrderedMap&&) noexcept = default;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    index_.clear();
    items_.clear();
  }

  iterator find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : it->second;
  }
  const_iterator find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? items_.end() : const_iterator(it->second);
  }
  bool contains(const K& key) const { return index_.contains(key); }

  V& operator[](const K& key) {
    if (V* found = get(key)) return *found;
    return insert_or_assign(key, V{});
  }
  V& at(const K& key) {
    if (V* found = get(key)) return *found;
    throw std::out_of_range("IndexedOrderedMap::at");
  }
  const V& at(const K& key) const {
    if (const V* found = get(key)) return *found;
    throw std::out_of_range("IndexedOrderedMap::at");
  }
  V* get(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* get(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }

  // Replaces the value of an existing key in place (its position is kept).
  V& insert_or_assign(const K& key, V value) {
    if (V* found = get(key)) {
      *found = std::move(value);
      return *found;
    }
    items_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(items_.end()));
    return items_.back().second;
  }

  size_t erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return 0;
    items_.erase(it->second);
    index_.erase(it);
    return 1;
  }
  iterator erase(const_iterator it) {
    index_.erase(it->first);
    return items_.erase(it);
  }

  std::pair<bool, V> pop(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return {false, V{}};
    V value = std::move(it->second->second);
    items_.erase(it->second);
    index_.erase(it);
    return {true, std::move(value)};
  }

  std::vector<K> keys() const {
    std::vector<K> out;
    out.reserve(items_.size());
    for (const auto& e : items_) out.push_back(e.first);
    return out;
  }

 private:
  std::list<value_type> items_;
  std::unordered_map<K, iterator> index_;
};

template <class K>
class IndexedOrderedSet {
 public:
  struct Nothing {};
  class const_iterator {
   public:
    using inner = typename IndexedOrderedMap<K, Nothing>::const_iterator;
    using iterator_category = std::forward_iterator_tag;
    using value_type = K;
    using difference_type = std::ptrdiff_t;
    using pointer = const K*;
    using reference = const K&;
    const_iterator() = default;
    explicit const_iterator(inner it) : it_(it) {}
    const K& operator*() const { return it_->first; }
    const K* operator->() const { return &it_->first; }
    const_iterator& operator++() {
      ++it_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++it_;
      return was;
    }
    bool operator==(const const_iterator& other) const = default;

   private:
    inner it_;
  };

  const_iterator begin() const { return const_iterator(keys_.begin()); }
  const_iterator end() const { return const_iterator(keys_.end()); }
  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  void clear() { keys_.clear(); }
  bool contains(const K& key) const { return keys_.contains(key); }
  // True when the key was new.
  bool insert(const K& key) {
    if (keys_.contains(key)) return false;
    keys_.insert_or_assign(key, Nothing{});
    return true;
  }
  size_t erase(const K& key) { return keys_.erase(key); }
  std::vector<K> values() const { return keys_.keys(); }

 private:
  IndexedOrderedMap<K, Nothing> keys_;
};

// A map from media name ("video", "audio") to a value.
template <class V>
using MediaMap = OrderedMap<std::string, V>;

}  // namespace qh
