#pragma once
// Download, verification and install of a release package: download with progress into a
// fresh temporary folder, size floor, SHA-256, the system's signature check, then the
// install (macOS disk image with a copy-first bundle replacement; Windows signed installer).
// The macOS and Windows steps drive outside commands (hdiutil, codesign, powershell) and are
// portable code. A Linux build installs nothing it cannot check, and no other system's package.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "update/updater.hpp"

namespace orbelo::update {

inline constexpr std::uintmax_t MIN_PACKAGE_BYTES = 1'000'000;
inline constexpr std::size_t READ_CHUNK_BYTES = 65536;
inline constexpr std::chrono::milliseconds DOWNLOAD_TIMEOUT{300'000};
inline constexpr std::uintmax_t REQUIRED_FREE_MB = 400;
inline constexpr const char* QUIT_FOR_UPDATE = "QUIT_FOR_UPDATE";
inline constexpr const char* MAC_APP_DEST = "/Applications/Orbelo.app";
inline constexpr const char* MAC_TEAM_ID_ENV = "ORBELO_MAC_TEAM_ID";
inline constexpr const char* WIN_SIGNER_ENV = "ORBELO_WIN_SIGNER";
// A recording or agent run in progress delays an install this long at most.
inline constexpr std::chrono::milliseconds UPDATE_IDLE_WAIT{180'000};

using Outcome = std::pair<bool, std::string>;
using Progress = std::function<void(std::uint64_t received, std::uint64_t total)>;

struct InstallerOptions {
    Platform platform = current_platform();
    std::string mac_team_id;     // expected Apple team identifier
    std::string windows_signer;  // expected code-signing common name
    std::filesystem::path mac_destination = MAC_APP_DEST;
    std::filesystem::path temp_root;  // default: the system's temporary folder
    std::uintmax_t required_free_mb = REQUIRED_FREE_MB;
    // Free bytes of a folder's volume (tests shorten it).
    std::function<std::optional<std::uintmax_t>(const std::filesystem::path&)> free_bytes;
    // The final rename of the replacement (tests make it fail).
    std::function<std::error_code(const std::filesystem::path&, const std::filesystem::path&)> rename;
};
InstallerOptions default_installer_options();

bool verify_sha256(const std::filesystem::path& file, const std::string& expected_hex);
Outcome verify_os_signature(const std::filesystem::path& target, const InstallerOptions& options);
Outcome check_disk_space(const std::filesystem::path& folder, const InstallerOptions& options);
Outcome safe_replace_app(const std::filesystem::path& new_app, const std::filesystem::path& destination,
                         const InstallerOptions& options);
Outcome install_mac_dmg(const std::filesystem::path& dmg, const std::filesystem::path& temp_dir,
                        const InstallerOptions& options);
Outcome install_windows_exe(const std::filesystem::path& exe, const InstallerOptions& options);
// The PowerShell single-quoted literal of a path (every quote doubled).
std::string powershell_literal(const std::string& text);

// The whole download, checks and install; never throws.
Outcome download_and_install_update(const std::string& url, const Progress& progress,
                                    const std::optional<std::string>& expected_sha256,
                                    const InstallerOptions& options = default_installer_options());

}  // namespace orbelo::update
