// Shared by the relay tunnel and the managed tunnels: the client instance id of this
// installation, the one id that every part of the system sends for this machine.
#pragma once

#include <filesystem>
#include <string>

namespace orvex::tunnels::orvex_tunnel {

// The file that keeps the id: .orvex/client_instance_id in the home directory (HOME
// when set and not empty, else the user database's home, else the working directory).
std::filesystem::path client_instance_id_path();

// The id kept in that file (trimmed, when at least 8 bytes of UTF-8), else a new one,
// "client-" and 16 lower-case hexadecimal digits of a random 64-bit value, stored
// there. A new file is published only whole and only when none exists (a temporary
// file, mode 0600, linked into place), so concurrent first users all get the id that
// won; a file that holds no usable id is replaced. Never fails: when nothing can be
// stored, the new id is returned all the same.
std::string get_client_instance_id();

}  // namespace orvex::tunnels::orvex_tunnel
