/*
 * Reads page templates from the ui folder and renders them with Mustache, setting each passed
 * value as a string. It also tells whether a name is a plain file directly in that folder. A
 * template that cannot be read or does not parse is logged and yields nothing.
 */
#include "console/templates.h"

#include <kainjow/mustache.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/logging.h"

namespace console {

bool is_ui_file(const std::string& ui_dir, const std::string& name) {
    // Dot entries and names with '/', '\\' or a NUL byte are refused before the file system is
    // asked, so only files directly inside ui_dir qualify.
    if (name.empty() || name == "." || name == ".." ||
        name.find_first_of("/\\", 0) != std::string::npos || name.find('\0') != std::string::npos)
        return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(std::filesystem::path(ui_dir) / name, ec);
}

std::optional<std::string> render_template(const std::string& ui_dir, const std::string& name,
                                           const TemplateValues& values) {
    std::ifstream in(std::filesystem::path(ui_dir) / name, std::ios::binary);
    if (!in) {
        LOGP_ERROR("Template {} cannot be read", name);
        return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    kainjow::mustache::mustache page{text.str()};
    if (!page.is_valid()) {
        LOGP_ERROR("Template {} is not valid: {}", name, page.error_message());
        return std::nullopt;
    }
    kainjow::mustache::data data;
    for (const auto& [key, value] : values) data.set(key, value);
    return page.render(data);
}

}  // namespace console
