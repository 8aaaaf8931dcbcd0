/*
 * Sets the TLS_ENCRYPTION value in the [ENCRYPTION] section of mqtt.conf text, and uses the
 * settings reader to check that the ports and certificate files for the chosen mode are present.
 * It also reads the file and replaces it through POSIX calls. set_encryption and what_blocks work
 * on text only; readable_file fits the `readable` parameter of what_blocks, and read_file and
 * replace_file handle the disk side.
 */
#include "console/tls_switch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/ini_reader.h"

namespace console::tls_switch {

namespace {

// Built from errno, so it must be created right after the failing call, before anything else can
// change errno.
std::system_error os_error(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// Closes a descriptor when it goes out of scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

Edit set_encryption(std::string_view text, std::string_view value) {
    Edit out;
    out.text.reserve(text.size() + 8);
    bool inside = false;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") {  // a UTF-8 byte order mark stays
        out.text.append(text.substr(0, 3));
        text.remove_prefix(3);
    }
    while (!text.empty()) {
        const auto eol = text.find('\n');
        // Each piece runs through its '\n' or to the end of the text, so a last line without a
        // line end stays without one.
        const std::size_t whole = eol == std::string_view::npos ? text.size() : eol + 1;
        std::string_view line = text.substr(0, whole);
        text.remove_prefix(whole);
        std::size_t end = line.size();
        // The ending ("\n", "\r\n" or nothing) is split off here and appended back unchanged after
        // the line.
        if (end > 0 && line[end - 1] == '\n') --end;
        if (end > 0 && line[end - 1] == '\r') --end;
        const std::string_view ending = line.substr(end);
        line = line.substr(0, end);

        const std::string_view trimmed = base::ini::trim(line);
        if (trimmed.size() >= 3 && trimmed.front() == '[' && trimmed.back() == ']') {
            // Every section head resets `inside`, so only lines between [ENCRYPTION] and the next
            // head are edited. The comparison is exact, so "[encryption]" does not count.
            inside = trimmed == "[ENCRYPTION]";
        } else if (inside && !trimmed.empty() && trimmed.front() != '#' && trimmed.front() != ';') {
            // The first '=' or ':' separates key and value. For example, "  tls_encryption = no"
            // with value "yes" becomes "  tls_encryption = yes", keeping the leading blanks and
            // the key's spelling.
            const auto sep = line.find_first_of("=:");
            if (sep != std::string_view::npos &&
                base::ini::lower(base::ini::trim(line.substr(0, sep))) == "tls_encryption") {
                out.text.append(line.substr(0, sep + 1));
                out.text.push_back(' ');
                out.text.append(value);
                out.text.append(ending);
                // Counts each matching line, so a repeated key gives changed = 2 and a missing key
                // gives 0.
                ++out.changed;
                continue;
            }
        }
        out.text.append(line);
        out.text.append(ending);
    }
    return out;
}

std::optional<std::string> what_blocks(std::string_view text, bool on,
                                       const std::function<bool(const std::string&)>& readable) {
    base::IniReader reader;
    try {
        // A parse error becomes a reason text instead of an exception, so the caller gets one kind
        // of answer.
        reader.read_string(text, "mqtt.conf");
    } catch (const base::IniReader::ParseError& e) {
        return std::string("mqtt.conf cannot be read by the settings reader: ") + e.what();
    }
    const char* section = on ? "TLS" : "NON_TLS";
    const std::vector<const char*> ports = on ? std::vector<const char*>{"TLS_PORT", "WSS_PORT"}
                                              : std::vector<const char*>{"TCP_PORT", "WS_PORT"};
    if (!reader.has_section(section))
        return std::string("mqtt.conf has no [") + section + "] section";
    for (const char* key : ports) {
        const auto v = reader.get(section, key);
        if (!v) return std::string("The [") + section + "] section of mqtt.conf has no " + key;
        if (!base::ini::parse_whole(*v))
            return std::string(key) + " of the [" + section + "] section is not a whole number";
    }
    // Switching off needs only the plain ports; the certificate checks apply only when turning TLS
    // on.
    if (!on) return std::nullopt;
    for (const char* key : {"SERVER_CERTIFICATE", "SERVER_KEY", "CA_CERTIFICATE"}) {
        const auto v = reader.get(section, key);
        if (!v || v->empty()) return std::string("The [TLS] section of mqtt.conf has no ") + key;
        // The first key that is empty or names a file `readable` refuses is reported together with
        // its path.
        if (!readable(*v)) return std::string("The file of ") + key + " cannot be read: " + *v;
    }
    return std::nullopt;
}

bool readable_file(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO. The type is then checked on the open
    // descriptor, so the file checked is the one opened.
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
    if (f.fd < 0) return false;
    struct stat st {};
    return ::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode);
}

std::string read_file(const std::string& path) {
    Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (f.fd < 0) throw os_error("Unable to open " + path);
    std::string out;
    char buf[8192];
    for (;;) {
        const ssize_t n = ::read(f.fd, buf, sizeof buf);
        // A read interrupted by a signal is retried. Any other error throws, and Fd closes the
        // descriptor.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw os_error("Unable to read " + path);
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

void replace_file(const std::string& path, std::string_view text) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Resolving a symbolic link first makes the temporary file and the rename act on the real
    // file, so the link itself stays.
    const fs::path target = fs::canonical(path, ec);
    if (ec) throw std::system_error(ec, "Unable to find " + path);
    struct stat old {};
    if (::stat(target.c_str(), &old) != 0) throw os_error("Unable to stat " + target.string());

    // The temporary file is the hidden ".<name>.XXXXXX" in the same folder, because rename
    // replaces in one step only within a file system. mkstemp fills in the X's, and the name is
    // read back afterwards.
    std::string tmp_name(".");
    tmp_name += target.filename().string();
    tmp_name += ".XXXXXX";
    std::string tmp = target.parent_path() / tmp_name;
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    Fd f{::mkstemp(name.data())};
    if (f.fd < 0) throw os_error("Unable to create a file beside " + target.string());
    tmp.assign(name.data());
    try {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw os_error("Unable to write " + tmp);
            done += static_cast<std::size_t>(n);
        }
        // Only the permission bits (07777) of the old file are copied.
        if (::fchmod(f.fd, old.st_mode & 07777) != 0) throw os_error("Unable to set the mode");
        // Only a privileged process can give the file away; otherwise it keeps ours.
        if (::fchown(f.fd, old.st_uid, old.st_gid) != 0 && errno != EPERM)
            throw os_error("Unable to set the owner");
        if (::fsync(f.fd) != 0) throw os_error("Unable to flush " + tmp);
        // The old file is untouched until the rename succeeds. On any failure before that, the
        // catch removes the temporary file and rethrows.
        if (::rename(tmp.c_str(), target.c_str()) != 0)
            throw os_error("Unable to replace " + target.string());
    } catch (...) {
        ::unlink(tmp.c_str());
        throw;
    }
    // The rename itself reaches the disk with the folder.
    Fd dir{::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Failing to open or flush the folder is ignored, since the file has already been replaced.
    if (dir.fd >= 0) ::fsync(dir.fd);
}

}  // namespace console::tls_switch
