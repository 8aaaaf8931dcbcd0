#pragma once
// JSON for the console reads (the two units that answer with JSON include this).
#include <nlohmann/json.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json_read.h"

namespace console_queries {

using ordered_json = nlohmann::ordered_json;

// The compact text of an answer. Never throws: a text that is not valid UTF-8 is written with
// the replacement character.
inline std::string dump(const ordered_json& j) {
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Fills an ordered JSON object in linear time. nlohmann's ordered object finds a member by
// walking all of them, so a member looked up once per row makes a large answer quadratic (tens
// of seconds at 10^5 rows); the builder keeps an index of the members beside the object while
// it is being filled. The object must not be changed by other means meanwhile.
class ObjectBuilder {
public:
    explicit ObjectBuilder(ordered_json& object) : members_(members_of(object)) {
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
    }
    // The member named `key`, added (null) at the end when there is none yet.
    ordered_json& operator[](const std::string& key) {
        const auto [at, added] = index_.try_emplace(key, members_.size());
        if (added) members_.emplace_back(key, ordered_json());
        return members_[at->second].second;
    }

private:
    using Members = ordered_json::object_t::Container;
    static Members& members_of(ordered_json& object) {
        if (!object.is_object()) object = ordered_json::object();
        return object.get_ref<ordered_json::object_t&>();
    }
    Members& members_;
    std::unordered_map<std::string, std::size_t> index_;
};

// Reads a JSON text into an ordered value in linear time (ordered_json::parse places each member
// by walking its object's members: quadratic for an answer of 10^5 clients). Duplicate members
// keep the last value, as ordered_json::parse does. Throws std::invalid_argument on a text that
// is not JSON, and lumora::JsonTooDeep (one) on a text nested deeper than lumora::kMaxJsonDepth.
inline ordered_json parse_ordered(const std::string& text) {
    struct Builder {
        struct Level {
            ordered_json* value;
            std::unique_ptr<ObjectBuilder> members;  // objects only
            ordered_json* pending = nullptr;         // the member whose key came last
        };
        ordered_json root;
        std::vector<Level> stack;

        ordered_json& slot() {
            if (stack.empty()) return root;
            Level& top = stack.back();
            if (top.members) return *top.pending;
            top.value->push_back(nullptr);
            return top.value->back();
        }
        bool put(ordered_json v) {
            slot() = std::move(v);
            return true;
        }
        bool null() { return put(nullptr); }
        bool boolean(bool v) { return put(v); }
        bool number_integer(ordered_json::number_integer_t v) { return put(v); }
        bool number_unsigned(ordered_json::number_unsigned_t v) { return put(v); }
        bool number_float(ordered_json::number_float_t v, const std::string&) { return put(v); }
        bool string(std::string& v) { return put(std::move(v)); }
        bool binary(ordered_json::binary_t& v) { return put(ordered_json::binary(std::move(v))); }
        bool start_object(std::size_t) {
            ordered_json& at = slot();
            at = ordered_json::object();
            stack.push_back({&at, std::make_unique<ObjectBuilder>(at)});
            return true;
        }
        bool key(std::string& k) {
            stack.back().pending = &(*stack.back().members)[k];
            return true;
        }
        bool end_object() {
            stack.pop_back();
            return true;
        }
        bool start_array(std::size_t) {
            ordered_json& at = slot();
            at = ordered_json::array();
            stack.push_back({&at, nullptr});
            return true;
        }
        bool end_array() {
            stack.pop_back();
            return true;
        }
        bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
            throw std::invalid_argument(e.what());
        }
    } builder;
    bool too_deep = false;
    lumora::sax_parse_bounded<ordered_json>(text, builder, &too_deep);
    if (too_deep) throw lumora::JsonTooDeep();
    return std::move(builder.root);
}

}  // namespace console_queries
