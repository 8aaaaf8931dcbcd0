#pragma once
// Reading JSON texts that come from outside the process: request bodies, stored rows (widget
// data, rule texts, message properties), the answers of other servers and the peers' notices.
//
// nlohmann's parser builds a value of any depth without recursion, but copying, comparing and
// writing a value recurse once per level, so a text nested tens of thousands of levels deep
// (two bytes a level) would exhaust a thread's stack as soon as the value is used. Every such
// text is read through this header: the nesting is counted while the text is read, and a text
// whose arrays and objects nest deeper than kMaxJsonDepth is refused before anything deeper is
// built. Everything built from what passes is bounded the same way.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace base {

// The deepest nesting of arrays and objects a JSON text from outside may have ("[]" is 1).
inline constexpr std::size_t kMaxJsonDepth = 256;

// Thrown by parse_json for a text nested deeper than kMaxJsonDepth.
struct JsonTooDeep : std::invalid_argument {
    JsonTooDeep()
        : std::invalid_argument("JSON text nested deeper than " + std::to_string(kMaxJsonDepth) +
                                " levels") {}
};

// A handler of nlohmann's SAX interface that passes every event on to `inner` and stops the
// parse (sax_parse answers false) at an array or object opened deeper than kMaxJsonDepth.
// `Inner` is any SAX handler for `Json` (a value builder, a reader of a few fields).
template <class Json, class Inner>
class DepthBoundSax {
public:
    using number_integer_t = typename Json::number_integer_t;
    using number_unsigned_t = typename Json::number_unsigned_t;
    using number_float_t = typename Json::number_float_t;
    using string_t = typename Json::string_t;
    using binary_t = typename Json::binary_t;

    explicit DepthBoundSax(Inner& inner) : inner_(inner) {}

    bool null() { return inner_.null(); }
    bool boolean(bool v) { return inner_.boolean(v); }
    bool number_integer(number_integer_t v) { return inner_.number_integer(v); }
    bool number_unsigned(number_unsigned_t v) { return inner_.number_unsigned(v); }
    bool number_float(number_float_t v, const string_t& s) { return inner_.number_float(v, s); }
    bool string(string_t& v) { return inner_.string(v); }
    bool binary(binary_t& v) { return inner_.binary(v); }
    bool key(string_t& v) { return inner_.key(v); }
    bool start_object(std::size_t n) { return enter() && inner_.start_object(n); }
    bool end_object() {
        --depth_;
        return inner_.end_object();
    }
    bool start_array(std::size_t n) { return enter() && inner_.start_array(n); }
    bool end_array() {
        --depth_;
        return inner_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
        return inner_.parse_error(position, last_token, ex);
    }

    // True when the parse stopped because the text nests too deep.
    bool too_deep() const { return too_deep_; }
    // The nesting at the current event: 1 inside the outermost array or object.
    std::size_t depth() const { return depth_; }

private:
    bool enter() {
        if (++depth_ <= kMaxJsonDepth) return true;
        too_deep_ = true;
        return false;
    }

    Inner& inner_;
    std::size_t depth_ = 0;
    bool too_deep_ = false;
};

// Runs nlohmann's strict parse of `text` (the whole text is one JSON value) through `inner`,
// bounded in depth. Answers false when `inner` stopped it or the text is not JSON; `too_deep`
// tells whether the bound stopped it.
template <class Json, class Inner>
bool sax_parse_bounded(std::string_view text, Inner& inner, bool* too_deep = nullptr) {
    DepthBoundSax<Json, Inner> sax(inner);
    const bool ok = Json::sax_parse(text.begin(), text.end(), &sax);
    if (too_deep) *too_deep = sax.too_deep();
    return ok;
}

// Fills an ordered JSON object in linear time. nlohmann's ordered object finds a member by
// walking all of them, so a member looked up once per row (or per member read) makes a large
// object quadratic (tens of seconds at 10^5 members); the builder keeps an index of the members
// beside the object once it has more than a few (a small object, the common case, is walked:
// cheaper than hashing). The object must not be changed by other means meanwhile.
class ObjectBuilder {
public:
    using Json = nlohmann::ordered_json;
    explicit ObjectBuilder(Json& object) : members_(members_of(object)) {
        if (members_.size() > kWalked) index_all();
    }
    // The member named `key`, added (null) at the end when there is none yet.
    Json& operator[](const std::string& key) {
        if (index_.empty()) {
            for (auto& m : members_)
                if (m.first == key) return m.second;
            add(key);
            if (members_.size() > kWalked) index_all();
            return members_.back().second;
        }
        const auto [at, added] = index_.try_emplace(key, members_.size());
        if (added) add(key);
        return members_[at->second].second;
    }

private:
    using Members = Json::object_t::Container;
    // The most members found by walking them.
    static constexpr std::size_t kWalked = 8;
    static Members& members_of(Json& object) {
        if (!object.is_object()) object = Json::object();
        return object.get_ref<Json::object_t&>();
    }
    // A member's name is const, so the vector, when it grows, copies every member whole
    // (values and all they hold): growing it here moves the values and copies only the names.
    void add(const std::string& key) {
        if (members_.size() == members_.capacity()) {
            Members bigger;
            bigger.reserve(std::max<std::size_t>(4, members_.capacity() * 2));
            for (auto& m : members_) bigger.emplace_back(m.first, std::move(m.second));
            members_.swap(bigger);
        }
        members_.emplace_back(key, Json());
    }
    void index_all() {
        index_.reserve(members_.size() * 2);
        for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].first, i);
    }
    Members& members_;
    std::unordered_map<std::string, std::size_t> index_;
};

// A SAX handler that builds an ordered_json value as nlohmann's DOM builder does (a duplicate
// member keeps its first place and its last value; errors thrown or marked the same way), with
// each object's members placed through an ObjectBuilder.
class OrderedDomBuilder {
public:
    using Json = nlohmann::ordered_json;
    OrderedDomBuilder(Json& root, bool allow_exceptions)
        : root_(root), allow_exceptions_(allow_exceptions) {}

    bool null() { return put(nullptr); }
    bool boolean(bool v) { return put(v); }
    bool number_integer(Json::number_integer_t v) { return put(v); }
    bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
    bool number_float(Json::number_float_t v, const std::string&) { return put(v); }
    bool string(std::string& v) { return put(std::move(v)); }
    bool binary(Json::binary_t& v) { return put(Json::binary(std::move(v))); }
    bool start_object(std::size_t) {
        Json& at = slot();
        at = Json::object();
        stack_.push_back({&at, std::make_unique<ObjectBuilder>(at)});
        return true;
    }
    bool key(std::string& k) {
        stack_.back().pending = &(*stack_.back().members)[k];
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        Json& at = slot();
        at = Json::array();
        stack_.push_back({&at, nullptr});
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        errored_ = true;
        if (allow_exceptions_) throw ex;
        return false;
    }
    bool is_errored() const { return errored_; }

private:
    struct Level {
        Json* value;
        std::unique_ptr<ObjectBuilder> members;  // objects only
        Json* pending = nullptr;                 // the member whose key came last
    };
    Json& slot() {
        if (stack_.empty()) return root_;
        Level& top = stack_.back();
        if (top.members) return *top.pending;
        top.value->push_back(nullptr);
        return top.value->back();
    }
    bool put(Json v) {
        slot() = std::move(v);
        return true;
    }

    Json& root_;
    bool allow_exceptions_;
    bool errored_ = false;
    std::vector<Level> stack_;
};

// The value of a JSON text from outside, as Json::parse(text) reads it (an ordered_json in
// linear time, see OrderedDomBuilder). A text that is not
// JSON throws what Json::parse throws (parse_error; out_of_range for a number beyond the double
// range) and one nested deeper than kMaxJsonDepth throws JsonTooDeep; with `allow_exceptions`
// false each gives a discarded value instead.
template <class Json = nlohmann::ordered_json>
Json parse_json(std::string_view text, bool allow_exceptions = true) {
    Json result;
    using Dom = std::conditional_t<std::is_same_v<Json, nlohmann::ordered_json>, OrderedDomBuilder,
                                   nlohmann::detail::json_sax_dom_parser<Json>>;
    Dom dom(result, allow_exceptions);
    bool too_deep = false;
    if (sax_parse_bounded<Json>(text, dom, &too_deep) && !dom.is_errored()) return result;
    if (too_deep && allow_exceptions) throw JsonTooDeep();
    return Json(Json::value_t::discarded);
}

// True when `text` begins a JSON value whose arrays and objects nest deeper than
// kMaxJsonDepth (whatever follows). Reads the text without building anything.
inline bool json_too_deep(std::string_view text) {
    nlohmann::detail::json_sax_acceptor<nlohmann::json> acceptor;
    bool too_deep = false;
    sax_parse_bounded<nlohmann::json>(text, acceptor, &too_deep);
    return too_deep;
}

}  // namespace base
