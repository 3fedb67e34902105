#include "core/tunnels/orvex_tunnel.hpp"

#include "core/text.hpp"
#include "core/utils.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace orvex::tunnels::orvex_tunnel {
namespace {

namespace fs = std::filesystem;

// The trimmed id in the file, when it is UTF-8 and at least 8 bytes long.
std::optional<std::string> read_id(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string data = std::move(buf).str();
    if (!text::is_valid_utf8(data)) return std::nullopt;
    std::string_view id = text::trim(data);
    if (id.size() < 8) return std::nullopt;
    return std::string(id);
}

std::string new_id() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::uint64_t v = 0;
    randombytes_buf(&v, sizeof v);
    return fmt::format("client-{:016x}", v);
}

}  // namespace

fs::path client_instance_id_path() { return utils::home_dir() / ".orvex" / "client_instance_id"; }

std::string get_client_instance_id() {
    const fs::path path = client_instance_id_path();
    if (auto id = read_id(path)) return *id;

    std::string id = new_id();
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // The id goes into a temporary file of its own (O_EXCL, 0600) and is published with
    // link(), which fails when the file exists: a reader never sees a partial file, and
    // of two first users the later one takes the id of the earlier.
    const fs::path temp = path.parent_path() / fmt::format(".client_instance_id.{}", id);
    {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return id;
        const bool written = utils::write_all(fd, id) == 0;
        ::close(fd);
        if (!written) {
            ::unlink(temp.c_str());
            return id;
        }
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::link(temp.c_str(), path.c_str()) == 0) break;
        if (errno != EEXIST) break;
        if (auto existing = read_id(path)) {
            id = *existing;
            break;
        }
        // A file without a usable id is replaced (the rename moves the temporary file).
        if (::rename(temp.c_str(), path.c_str()) == 0) return id;
    }
    ::unlink(temp.c_str());
    return id;
}

}  // namespace orvex::tunnels::orvex_tunnel
