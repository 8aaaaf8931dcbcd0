#pragma once
// The console's page templates: Mustache files in the ui folder, rendered with the values a
// route passes (every value HTML-escaped; a value the template names but the route does not
// pass is rendered empty).
#include <map>
#include <optional>
#include <string>

namespace console {

using TemplateValues = std::map<std::string, std::string>;

// The page, or nothing when the file cannot be read or is no valid template (logged).
std::optional<std::string> render_template(const std::string& ui_dir, const std::string& name,
                                           const TemplateValues& values = {});

// True when `name` is a plain file name (no folder part) of a regular file directly in ui_dir.
bool is_ui_file(const std::string& ui_dir, const std::string& name);

}  // namespace console
