// topic_tree.h - subscription trie with '+', '#' and $share groups.
//
// A filter is split into levels; '+' matches one level, '#' the rest
// (including the parent level itself). Topics whose first level starts with
// '$' are not matched by a '+' or '#' first level. Shared subscriptions
// ($share/group/filter) are held per group at the node of the inner filter;
// match() hands back each matching group whole, and the caller picks one
// member.
//
// Not thread-safe: the engine guards the tree with a reader/writer lock.
// `Key` identifies a subscriber (hashable, comparable); `Value` is what is
// stored per subscription.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumora::engine {

template <typename Key, typename Value>
class TopicTree {
public:
    struct Group {
        std::string name;
        std::vector<std::pair<Key, Value>> members;  // in subscribe order
        size_t next = 0;                             // round-robin position
    };

    // Adds or replaces; returns true when the subscription existed.
    bool subscribe(std::string_view filter, std::string_view group, const Key& key, Value value) {
        Node* n = &root_;
        for_each_level(filter, [&](std::string_view level) {
            auto& child = n->children[std::string(level)];
            if (!child) child = std::make_unique<Node>();
            n = child.get();
        });
        if (group.empty()) {
            auto [it, inserted] = n->subscribers.insert_or_assign(key, std::move(value));
            (void)it;
            if (inserted) ++count_;
            return !inserted;
        }
        auto& g = n->groups[std::string(group)];
        g.name = std::string(group);
        for (auto& m : g.members) {
            if (m.first == key) {
                m.second = std::move(value);
                return true;
            }
        }
        g.members.emplace_back(key, std::move(value));
        ++count_;
        return false;
    }

    // Returns true when the subscription existed.
    bool unsubscribe(std::string_view filter, std::string_view group, const Key& key) {
        std::vector<std::pair<Node*, std::string>> path;
        Node* n = &root_;
        bool found = true;
        for_each_level(filter, [&](std::string_view level) {
            if (!found) return;
            auto it = n->children.find(std::string(level));
            if (it == n->children.end()) {
                found = false;
                return;
            }
            path.emplace_back(n, std::string(level));
            n = it->second.get();
        });
        if (!found) return false;
        bool removed = false;
        if (group.empty()) {
            removed = n->subscribers.erase(key) > 0;
        } else {
            auto git = n->groups.find(std::string(group));
            if (git != n->groups.end()) {
                auto& ms = git->second.members;
                for (auto it = ms.begin(); it != ms.end(); ++it) {
                    if (it->first == key) {
                        ms.erase(it);
                        removed = true;
                        break;
                    }
                }
                if (ms.empty()) n->groups.erase(git);
            }
        }
        if (removed) --count_;
        // Prune empty nodes bottom-up.
        for (auto it = path.rbegin(); it != path.rend(); ++it) {
            Node* parent = it->first;
            auto cit = parent->children.find(it->second);
            if (cit == parent->children.end() || !cit->second->empty()) break;
            parent->children.erase(cit);
        }
        return removed;
    }

    // Calls on_sub(key, value) for each plain subscription matching `topic`
    // and on_group(group) for each matching shared group.
    template <typename OnSub, typename OnGroup>
    void match(std::string_view topic, OnSub&& on_sub, OnGroup&& on_group) {
        std::vector<std::string_view> levels;
        split(topic, levels);
        bool dollar = !topic.empty() && topic[0] == '$';
        match_node(&root_, levels, 0, dollar, on_sub, on_group);
    }

    size_t size() const { return count_; }

private:
    struct Node {
        std::unordered_map<std::string, std::unique_ptr<Node>> children;
        std::map<Key, Value> subscribers;
        std::map<std::string, Group, std::less<>> groups;
        bool empty() const { return children.empty() && subscribers.empty() && groups.empty(); }
    };

    template <typename F>
    static void for_each_level(std::string_view s, F&& f) {
        size_t start = 0;
        while (true) {
            size_t slash = s.find('/', start);
            if (slash == std::string_view::npos) {
                f(s.substr(start));
                return;
            }
            f(s.substr(start, slash - start));
            start = slash + 1;
        }
    }

    static void split(std::string_view s, std::vector<std::string_view>& out) {
        for_each_level(s, [&](std::string_view l) { out.push_back(l); });
    }

    template <typename OnSub, typename OnGroup>
    static void deliver(Node* n, OnSub& on_sub, OnGroup& on_group) {
        for (auto& [k, v] : n->subscribers) on_sub(k, v);
        for (auto& [name, g] : n->groups) on_group(g);
    }

    template <typename OnSub, typename OnGroup>
    static void match_node(Node* n, const std::vector<std::string_view>& levels, size_t i,
                           bool dollar, OnSub& on_sub, OnGroup& on_group) {
        bool wild_ok = !(i == 0 && dollar);
        if (wild_ok) {
            // '#' matches this level and everything below (also the parent: "a/#"
            // matches "a").
            auto h = n->children.find("#");
            if (h != n->children.end()) deliver(h->second.get(), on_sub, on_group);
        }
        if (i == levels.size()) {
            deliver(n, on_sub, on_group);
            return;
        }
        auto c = n->children.find(std::string(levels[i]));
        if (c != n->children.end())
            match_node(c->second.get(), levels, i + 1, dollar, on_sub, on_group);
        if (wild_ok) {
            auto p = n->children.find("+");
            if (p != n->children.end())
                match_node(p->second.get(), levels, i + 1, dollar, on_sub, on_group);
        }
    }

    Node root_;
    size_t count_ = 0;
};

// Whether `filter` (no $share prefix) matches `topic`, by the same rules.
bool topic_matches(std::string_view filter, std::string_view topic);

}  // namespace lumora::engine
