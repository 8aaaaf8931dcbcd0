#include "live/topic_match.h"

namespace live {

namespace {

// A wildcard character fills a whole level when it stands alone between separators.
bool fills_level(std::string_view filter, std::size_t pos) {
    bool starts = pos == 0 || filter[pos - 1] == '/';
    bool ends = pos + 1 == filter.size() || filter[pos + 1] == '/';
    return starts && ends;
}

}  // namespace

int match_filter_topic(std::string_view filter, std::string_view topic) {
    std::size_t fpos = 0;
    std::size_t tpos = 0;
    while (fpos < filter.size()) {
        char fc = filter[fpos];
        if (fc == '+' && fills_level(filter, fpos)) {
            while (tpos < topic.size() && topic[tpos] != '/') ++tpos;
            ++fpos;
            if (fpos == filter.size()) return tpos == topic.size() ? 1 : 0;
            continue;
        }
        if (fc == '#' && fills_level(filter, fpos) && fpos + 1 == filter.size()) return 1;
        if (tpos == topic.size() || fc != topic[tpos]) {
            // "a/#" also matches the parent level "a"; and "/#" matches from the very start.
            if ((tpos == 0 || tpos == topic.size()) && filter.substr(fpos) == "/#") return 1;
            return 0;
        }
        ++fpos;
        ++tpos;
    }
    return fpos == filter.size() && tpos == topic.size() ? 1 : 0;
}

}  // namespace live
