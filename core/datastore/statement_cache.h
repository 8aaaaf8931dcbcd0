// The prepared statements of one connection, by statement text: the back ends keep the
// statements they were asked to run (up to a bound) so that a text run again is bound and run
// without being parsed again. Least recently used ones make room for new ones.
//
// Not for use outside core/datastore: the db_*.cpp back ends own one each, used on the
// connection's thread like the connection itself.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace datastore::db::detail {

template <class Handle>
class StatementCache {
public:
    // `close` gives one statement back to the back end (it must not throw).
    StatementCache(std::size_t capacity, std::function<void(Handle&)> close)
        : capacity_(capacity), close_(std::move(close)) {}
    ~StatementCache() { clear(); }
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;

    // The statement kept for `key`, now the most recently used; nullptr when none is.
    Handle* find(std::string_view key) {
        auto it = index_.find(key);
        if (it == index_.end()) return nullptr;
        entries_.splice(entries_.begin(), entries_, it->second);
        return &it->second->second;
    }

    // Keeps `h` for `key` (which has none yet), closing the least recently used one when full.
    Handle& insert(std::string key, Handle h) {
        if (capacity_ > 0 && entries_.size() >= capacity_) drop(std::prev(entries_.end()));
        entries_.emplace_front(std::move(key), std::move(h));
        index_.emplace(entries_.front().first, entries_.begin());
        return entries_.front().second;
    }

    // Closes and forgets the statement of `key`, if one is kept.
    void erase(std::string_view key) {
        auto it = index_.find(key);
        if (it != index_.end()) drop(it->second);
    }

    // Closes and forgets every statement.
    void clear() {
        while (!entries_.empty()) drop(entries_.begin());
    }

    std::size_t size() const { return entries_.size(); }

private:
    using Entries = std::list<std::pair<std::string, Handle>>;

    void drop(typename Entries::iterator it) {
        index_.erase(std::string_view(it->first));
        close_(it->second);
        entries_.erase(it);
    }

    std::size_t capacity_;
    std::function<void(Handle&)> close_;
    Entries entries_;
    // Keys point into the list's strings, which do not move.
    std::unordered_map<std::string_view, typename Entries::iterator> index_;
};

}  // namespace datastore::db::detail
