// topic_tree.cpp - single filter/topic matching by the trie's rules.
#include "engine/topic_tree.h"

namespace lumora::engine {

bool topic_matches(std::string_view filter, std::string_view topic) {
    if (!topic.empty() && topic[0] == '$' && !filter.empty() &&
        (filter[0] == '+' || filter[0] == '#'))
        return false;
    size_t f = 0, t = 0;
    while (true) {
        size_t fe = filter.find('/', f);
        std::string_view fl = filter.substr(f, fe == filter.npos ? filter.npos : fe - f);
        if (fl == "#") return true;
        if (t > topic.size()) {
            return false;
        }
        size_t te = topic.find('/', t);
        std::string_view tl = topic.substr(t, te == topic.npos ? topic.npos : te - t);
        if (fl != "+" && fl != tl) return false;
        bool f_end = fe == filter.npos, t_end = te == topic.npos;
        if (f_end && t_end) return true;
        if (t_end) {
            // "a/#" matches "a": the filter may go on with a single "#" level.
            return filter.substr(fe + 1) == "#";
        }
        if (f_end) return false;
        f = fe + 1;
        t = te + 1;
    }
}

}  // namespace lumora::engine
