#pragma once
// The settings-file side of the console's TLS switch: the edit of mqtt.conf's TLS_ENCRYPTION
// line, the checks that the next start can serve with the new value, and the replacement of
// the file. No JSON, no console state; the handler is in data_settings.cpp.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace console::tls_switch {

struct Edit {
    std::string text;  // the whole file with the edit
    int changed = 0;   // key lines given the new value
};

// `text` with the value of every TLS_ENCRYPTION key line of the [ENCRYPTION] section replaced
// by `value`. Lines are read as the settings reader reads them: a section head is a line that
// is "[name]" without its surrounding blanks, the key name is compared in any case, and '=' or
// ':' separates it from the value. The separator is kept and followed by one blank and the
// value; every other byte, line ends included, stays as it was. No line is added.
Edit set_encryption(std::string_view text, std::string_view value);

// What keeps the next start from serving with TLS switched on (`on`) or off, for the settings
// text `text`: nothing when it can, else a text for the operator. On: the [TLS] section needs
// whole-number TLS_PORT and WSS_PORT, and SERVER_CERTIFICATE, SERVER_KEY and CA_CERTIFICATE
// naming files that `readable` can read (paths relative to the working directory). Off: the
// [NON_TLS] section needs whole-number TCP_PORT and WS_PORT. A text the settings reader
// cannot parse is a reason too.
std::optional<std::string> what_blocks(std::string_view text, bool on,
                                       const std::function<bool(const std::string&)>& readable);

// True when `path` names a regular file that this process can open for reading.
bool readable_file(const std::string& path);

// Reads the whole file; std::system_error when it cannot.
std::string read_file(const std::string& path);

// Replaces the file at `path` (a symbolic link is followed) with `text`: written to a
// temporary file in the same folder, given the old file's mode (and owner, where allowed),
// flushed to disk and renamed over the old one, so that a crash leaves the old or the new file
// whole. std::system_error when the file cannot be replaced; the old file then stays as it was
// and the temporary file is removed.
void replace_file(const std::string& path, std::string_view text);

}  // namespace console::tls_switch
