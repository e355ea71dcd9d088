// Store: a keyed map guarded by a read-write lock, for process-wide state (collections cache, rate
// limiters, the backup lock...). Reads take the lock shared, writes exclusively.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kd::store {

template <class K, class V>
class Store {
 public:
  using Map = std::unordered_map<K, V>;

  Store() = default;
  explicit Store(Map data) : data_(std::move(data)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Replaces the content by a copy of the given data.
  void Reset(Map data = {}) {
    std::unique_lock lock(mu_);
    data_ = std::move(data);
    deleted_ = 0;
  }

  int Length() const {
    std::shared_lock lock(mu_);
    return static_cast<int>(data_.size());
  }

  void RemoveAll() { Reset(); }

  // Deletes the entry. Every call counts toward the compaction that gives the memory of removed
  // entries back (a hash map never shrinks its buckets by itself), missing keys included.
  void Remove(const K& key) {
    std::unique_lock lock(mu_);
    data_.erase(key);
    if (++deleted_ >= kCompactAfter) {
      Map compacted(data_.begin(), data_.end());
      data_.swap(compacted);
      deleted_ = 0;
    }
  }

  bool Has(const K& key) const {
    std::shared_lock lock(mu_);
    return data_.contains(key);
  }

  // The value, or the empty value of the type.
  V Get(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = data_.find(key);
    return it == data_.end() ? V{} : it->second;
  }

  std::optional<V> GetOk(const K& key) const {
    std::shared_lock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return it->second;
  }

  Map GetAll() const {
    std::shared_lock lock(mu_);
    return data_;
  }

  std::vector<V> Values() const {
    std::shared_lock lock(mu_);
    std::vector<V> values;
    values.reserve(data_.size());
    for (const auto& [k, v] : data_) values.push_back(v);
    return values;
  }

  void Set(const K& key, V value) {
    std::unique_lock lock(mu_);
    data_.insert_or_assign(key, std::move(value));
  }

  // Replaces the value by fn(current value, or the empty value) under the write lock.
  template <class F>
  void SetFunc(const K& key, F&& fn) {
    std::unique_lock lock(mu_);
    auto it = data_.find(key);
    V next = it == data_.end() ? fn(V{}) : fn(it->second);
    data_.insert_or_assign(key, std::move(next));
  }

  // The value if present; otherwise the factory's result, stored and returned.
  template <class F>
  V GetOrSet(const K& key, F&& factory) {
    {
      std::shared_lock lock(mu_);
      if (auto it = data_.find(key); it != data_.end()) return it->second;
    }
    std::unique_lock lock(mu_);
    // Another writer may have been first between the two locks.
    if (auto it = data_.find(key); it != data_.end()) return it->second;
    V value = factory();
    data_.insert_or_assign(key, value);
    return value;
  }

  // Sets the value unless the key is new and the store already holds `limit` entries.
  bool SetIfLessThanLimit(const K& key, V value, int limit) {
    std::unique_lock lock(mu_);
    if (!data_.contains(key) && static_cast<int>(data_.size()) >= limit) return false;
    data_.insert_or_assign(key, std::move(value));
    return true;
  }

  // Adds the entries (existing keys are overwritten, others kept).
  void Merge(const Map& entries) {
    std::unique_lock lock(mu_);
    for (const auto& [k, v] : entries) data_.insert_or_assign(k, v);
  }

 private:
  static constexpr int kCompactAfter = 200;

  mutable std::shared_mutex mu_;
  Map data_;         // guarded by mu_
  int deleted_ = 0;  // guarded by mu_; deletions since the last compaction
};

}  // namespace kd::store
