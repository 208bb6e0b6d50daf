/*
 * Downloads an update package, checks it and installs it where the platform allows.
 * download_and_install_update streams the file into a fresh temporary folder, tests its size and
 * its SHA-256 when one is given, then hands it to the macOS or Windows installer. Each of these
 * checks the system signature before it changes or launches anything; Linux stops after the
 * download checks and installs nothing. Outcomes are pairs of success and text: the text is the
 * reason on failure, and QUIT_FOR_UPDATE when an installation has been done or started.
 */
#include "update/installer.hpp"

#include <openssl/evp.h>
#include <sys/statvfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace orbelo::update {

namespace fs = std::filesystem;

namespace {

auto logger() { return get_logger("updater"); }

void print(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::string lower(std::string s) {
    // The cast to unsigned char is required: tolower is undefined for negative values, which a
    // plain char can hold for non-ASCII bytes.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string env_or(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return v && *v ? v : fallback;
}

// The text after the last "/" or "\", without anything that could leave the folder.
std::string package_file_name(const std::string& url) {
    // The query and fragment go first, as they may contain slashes themselves:
    // "dl/app.dmg?from=a/b" gives "app.dmg", not "b".
    std::string path = url.substr(0, url.find_first_of("?#"));
    auto slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // An address ending in a slash leaves no name, and the two dot names mean folders, so a fixed
    // name takes their place.
    if (name.empty() || name == "." || name == "..") name = "orbelo_update.pkg";
    return name;
}

// An error result means the command could not be run. A timeout or a non-zero exit still comes
// back as a result, so callers test the error first, then timed_out, then exit_code.
Result<ProcessResult> run(std::vector<std::string> argv, std::chrono::milliseconds timeout) {
    ProcessOptions o;
    o.argv = std::move(argv);
    return run_process(std::move(o), {}, timeout);
}

std::string cut(std::string s, std::size_t n) {
    s = trim(s);
    return s.size() > n ? utf8_truncate(s, n) : s;
}

// Deletes a folder when it goes out of scope (unless released).
struct TempFolder {
    // An empty path deletes nothing. The destructor uses the error-code form of remove_all, so a
    // failed deletion is ignored.
    fs::path path;
    bool keep = false;
    ~TempFolder() {
        if (keep || path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

Result<fs::path> make_temp_folder(const fs::path& root) {
    std::string tmpl = (root / "orbelo_update_XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated buffer.
    // It creates the folder under a unique name, open to the current user only.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data())) return fail(ErrorKind::io, "Dossier temporaire impossible", std::strerror(errno));
    return fs::path(buf.data());
}

}  // namespace

InstallerOptions default_installer_options() {
    InstallerOptions o;
    o.mac_team_id = env_or(MAC_TEAM_ID_ENV, "ORBELOTEAM");
    o.windows_signer = env_or(WIN_SIGNER_ENV, "Orbelo");
    return o;
}

// Hashes the file in chunks, so its size does not matter for memory, and compares the digest as
// lower-case hexadecimal. Spaces around the expected value and its letter case are ignored. A file
// that cannot be opened gives false, just like a mismatch.
bool verify_sha256(const fs::path& file, const std::string& expected_hex) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    std::vector<char> chunk(READ_CHUNK_BYTES);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and puts the stream in a failed state, yet its
        // bytes still count; hence gcount() and not the stream state decides.
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) return false;
    static const char* hex = "0123456789abcdef";
    std::string got;
    for (unsigned i = 0; i < len; ++i) {
        // High half first: byte 0xAB gives index 10, "a", then index 11, "b".
        got += hex[digest[i] >> 4];
        got += hex[digest[i] & 15];
    }
    return got == lower(trim(expected_hex));
}

// Wraps text as a single-quoted PowerShell string, in which nothing is expanded and only the quote
// needs doubling: it's becomes 'it''s'.
std::string powershell_literal(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// Asks the system's own tool whether the target is validly signed and by the expected publisher.
// Success requires exit code 0; a tool that is missing, too slow or reports anything else leads to
// refusal, and so does a platform without a check here.
Outcome verify_os_signature(const fs::path& target, const InstallerOptions& options) {
    if (options.platform == Platform::mac) {
        // A valid signature is not enough: the certificate chain must end at Apple and the leaf
        // certificate must carry the expected team. In -R=, the equals sign tells codesign that
        // the requirement text follows directly.
        std::string requirement = "anchor apple generic and certificate leaf[subject.OU] = " + options.mac_team_id;
        auto r = run({"codesign", "--verify", "--strict", "--deep", "-R=" + requirement, target.string()},
                     std::chrono::milliseconds(60'000));
        if (!r) return {false, "Signature macOS invalide — installation refusée (" + r.error().message + ")"};
        if (r->timed_out) return {false, "Signature macOS invalide — installation refusée (timeout)"};
        if (r->exit_code == 0) {
            print("[updater] Signature macOS verifiee OK (identite Orbelo)");
            return {true, ""};
        }
        std::string err = cut(r->stderr_text, 150);
        // Both returns refuse; the search only picks the clearer message when codesign mentions
        // the requirement.
        if (err.find("requirement") != std::string::npos)
            return {false, "Signature macOS d'un autre éditeur (Team ID ≠ " + options.mac_team_id +
                               ") — installation refusée"};
        return {false, "Signature macOS invalide — installation refusée (" + err + ")"};
    }
    if (options.platform == Platform::windows) {
        // The script exits with 1 when the signature is not valid and with 2 when it is valid but
        // the subject does not match the signer; reaching its end gives 0. The codes tested below
        // depend on this. Path and signer go in as quoted literals so that their characters are
        // not read as script.
        std::string script = "$s = Get-AuthenticodeSignature -LiteralPath " + powershell_literal(target.string()) +
                             "; if ($s.Status -ne 'Valid') { exit 1 }; if ($s.SignerCertificate.Subject -notlike " +
                             powershell_literal("*CN=" + options.windows_signer + "*") + ") { exit 2 }";
        auto r =
            run({"powershell", "-NoProfile", "-NonInteractive", "-Command", script}, std::chrono::milliseconds(60'000));
        if (!r || r->timed_out) return {false, "Signature Authenticode Windows invalide — installation refusée"};
        if (r->exit_code == 0) {
            print("[updater] Signature Authenticode verifiee OK (identite Orbelo)");
            return {true, ""};
        }
        if (r->exit_code == 2)
            return {false, "Signature Authenticode d'un autre éditeur (certificat ≠ Orbelo) — installation refusée"};
        return {false, "Signature Authenticode Windows invalide — installation refusée"};
    }
    return {false, "Aucune vérification de signature sur ce système — installation refusée"};
}

Outcome check_disk_space(const fs::path& folder, const InstallerOptions& options) {
    std::optional<std::uintmax_t> free;
    // A supplied function replaces the system call. It may also return nothing, which is handled
    // as an unknown amount.
    if (options.free_bytes) {
        free = options.free_bytes(folder);
    } else {
        struct statvfs st {};
        // f_bavail counts the blocks open to ordinary users, without those reserved for root, in
        // units of f_frsize.
        if (::statvfs(folder.c_str(), &st) == 0) free = static_cast<std::uintmax_t>(st.f_bavail) * st.f_frsize;
    }
    // An unknown amount of free space refuses the installation rather than letting the copy run
    // out midway.
    if (!free) return {false, "Impossible de verifier l'espace disque: " + folder.string()};
    // Rounded to the nearest MB for the message only; the test below uses exact bytes. With 500 MB
    // required, 523763712 bytes (499.5 MB) is refused although the message shows 500 MB free.
    std::uintmax_t free_mb = (*free + 524288) / 1048576;
    if (*free < options.required_free_mb * 1048576)
        return {false, "Espace disque insuffisant: " + std::to_string(free_mb) + " MB libre, " +
                           std::to_string(options.required_free_mb) + " MB requis"};
    return {true, ""};
}

// Replaces the application by renaming, so the slow copy happens while the old version is still in
// place. The order is: copy to staging, move the old version to the backup, move staging to the
// destination. If the last move fails, the backup is moved back.
Outcome safe_replace_app(const fs::path& new_app, const fs::path& destination, const InstallerOptions& options) {
    const fs::path parent = destination.parent_path();
    auto space = check_disk_space(parent, options);
    if (!space.first) return space;
    // Staging sits next to the destination so that both are normally on one file system; a rename
    // cannot cross from one to another, and the source may be a mounted image.
    const fs::path staging = parent / "Orbelo_new.app";
    const fs::path backup = parent / (destination.filename().string() + ".bak");
    std::error_code ec;
    // Leftovers have to go first: the copy would merge into an old staging folder, and a rename
    // onto a backup folder that is not empty fails.
    fs::remove_all(staging, ec);
    fs::remove_all(backup, ec);
    // Application bundles contain symbolic links; they are copied as links, not followed.
    fs::copy(new_app, staging, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) {
        fs::remove_all(staging, ec);
        return {false, "Erreur copie nouvelle version: " + ec.message()};
    }
    // The option replaces only the final move. The backup and its restoration use the file system
    // directly.
    auto rename = options.rename ? options.rename : [](const fs::path& a, const fs::path& b) {
        std::error_code e;
        fs::rename(a, b, e);
        return e;
    };
    bool backed_up = false;
    // symlink_status looks at the entry itself, so a dangling link at the destination is moved
    // aside too. With no entry there, as in a first installation, no backup is made and a failure
    // has nothing to restore.
    if (fs::exists(fs::symlink_status(destination, ec))) {
        std::error_code e;
        fs::rename(destination, backup, e);
        if (e) {
            fs::remove_all(staging, ec);
            return {false, "Impossible de creer le backup: " + e.message()};
        }
        backed_up = true;
    }
    if (std::error_code e = rename(staging, destination)) {
        if (backed_up) {
            std::error_code restore;
            fs::rename(backup, destination, restore);
            if (!restore)
                print("[updater] Rollback reussi: backup restaure");
            else
                print("[updater] CRITIQUE: echec rollback: " + restore.message());
        }
        fs::remove_all(staging, ec);
        return {false, "Erreur installation finale: " + e.message()};
    }
    // The new version is already in place, so an error while deleting the backup does not turn
    // success into failure.
    fs::remove_all(backup, ec);
    return {true, ""};
}

// Mounts the image inside the temporary folder, finds the application, checks its signature and
// copies it over the destination. Once attached, the image is detached on each way out, because it
// is mounted within the folder that the caller deletes.
Outcome install_mac_dmg(const fs::path& dmg, const fs::path& temp_dir, const InstallerOptions& options) {
    const fs::path mount = temp_dir / "orbelo_mount";
    std::error_code ec;
    fs::create_directories(mount, ec);
    auto force_detach = [&] {
        (void)run({"hdiutil", "detach", mount.string(), "-quiet", "-force"}, std::chrono::milliseconds(10'000));
    };
    auto attach = run({"hdiutil", "attach", dmg.string(), "-nobrowse", "-quiet", "-mountpoint", mount.string()},
                      std::chrono::milliseconds(30'000));
    if (!attach) return {false, "Erreur montage DMG: " + attach.error().message};
    // An attach that timed out may still have mounted the image, so a forced detach is tried
    // before giving up.
    if (attach->timed_out) {
        force_detach();
        return {false, "Timeout pendant l'installation"};
    }
    if (attach->exit_code != 0) return {false, "Erreur montage DMG: " + trim(attach->stderr_text)};
    auto detach = [&]() -> bool {
        auto d = run({"hdiutil", "detach", mount.string(), "-quiet"}, std::chrono::milliseconds(15'000));
        if (!d || d->timed_out) {
            force_detach();
            return false;
        }
        return true;
    };
    try {
        fs::path app = mount / "Orbelo.app";
        if (!fs::is_directory(app, ec)) {
            app.clear();
            // Takes the first .app folder when the expected name is absent. With an error code
            // given, an unreadable mount yields no entries and ends in the not-found message.
            for (const auto& entry : fs::directory_iterator(mount, ec))
                if (entry.path().extension() == ".app") {
                    app = entry.path();
                    break;
                }
        }
        if (app.empty()) {
            detach();
            return {false, "Orbelo.app introuvable dans le DMG"};
        }
        // The check covers the application itself, on the mounted image, and comes before anything
        // at the destination is touched.
        auto signature = verify_os_signature(app, options);
        if (!signature.first) {
            detach();
            return signature;
        }
        print("[updater] Copie " + app.string() + " -> " + options.mac_destination.string());
        auto replaced = safe_replace_app(app, options.mac_destination, options);
        if (!replaced.first) {
            detach();
            return replaced;
        }
        if (!detach()) return {false, "Timeout pendant l'installation"};
        return {true, QUIT_FOR_UPDATE};
    } catch (const std::exception& e) {
        force_detach();
        return {false, std::string("Erreur installation Mac: ") + e.what()};
    }
}

Outcome install_windows_exe(const fs::path& exe, const InstallerOptions& options) {
    auto signature = verify_os_signature(exe, options);
    if (!signature.first) return signature;
    print("[updater] Lancement installeur: " + exe.string());
    ProcessOptions o;
    o.argv = {exe.string(), "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
    o.stdout_mode = OutputMode::discard;
    o.stderr_mode = OutputMode::discard;
    // Gives the installer a process group of its own, apart from this program, which is expected
    // to quit while the installer works.
    o.new_process_group = true;
    auto child = ChildProcess::spawn(std::move(o));
    if (!child) return {false, "Erreur lancement installeur: " + child.error().message};
    // The installer outlives this process: the handle is released without ending it.
    (void)child->release();
    return {true, QUIT_FOR_UPDATE};
}

Outcome download_and_install_update(const std::string& url, const Progress& progress,
                                    const std::optional<std::string>& expected_sha256,
                                    const InstallerOptions& options) {
    try {
        // On Linux no system signature is checked, so the hash is the only proof of the package
        // and is required before anything is downloaded.
        if (options.platform == Platform::linux && (!expected_sha256 || trim(*expected_sha256).empty()))
            return {false, "Pas d'empreinte SHA-256 pour ce paquet — installation refusée"};
        fs::path root = options.temp_root.empty() ? fs::temp_directory_path() : options.temp_root;
        auto folder = make_temp_folder(root);
        if (!folder) return {false, "Erreur telechargement: " + folder.error().message};
        // On Windows the folder stays, because the installer launched from it is still running
        // when this function returns. Elsewhere it is deleted on return, after the output stream
        // declared below has been closed.
        TempFolder temp{*folder, options.platform == Platform::windows};
        const fs::path file = *folder / package_file_name(url);
        print("[updater] Telechargement: " + url);
        std::ofstream out(file, std::ios::binary);
        if (!out) return {false, "Erreur telechargement: écriture impossible dans " + folder->string()};
        HttpRequest request;
        request.url = url;
        request.headers = {{"User-Agent", "Orbelo-Updater"}};
        request.total_timeout = DOWNLOAD_TIMEOUT;
        request.follow_redirects = true;
        std::uint64_t received = 0, total = 0;
        bool write_failed = false;
        auto answer = http_stream(
            request,
            [&](const HttpResponse& head) {
                // Returning false stops the transfer before the body, so an error page is not
                // saved as a package.
                if (!head.ok()) return false;
                try {
                    // A missing or unreadable length gives 0, which only turns progress reports
                    // off; the download goes on.
                    total = std::stoull(head.header("content-length").empty() ? "0" : head.header("content-length"));
                } catch (...) {
                    total = 0;
                }
                return true;
            },
            [&](std::string_view chunk) {
                out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
                if (!out) {
                    write_failed = true;
                    return false;
                }
                received += chunk.size();
                if (progress && total > 0) progress(received, total);
                return true;
            });
        // Closing flushes the buffered bytes, which the size and hash checks below must see.
        out.close();
        // Tested before the answer, because stopping the stream from the callback also makes the
        // transfer fail, and a disk problem would then be reported as a network one.
        if (write_failed) return {false, "Erreur telechargement: écriture du fichier impossible"};
        if (!answer) {
            if (answer.error().kind == ErrorKind::cancelled) return {false, "Erreur reseau: téléchargement refusé"};
            return {false, "Erreur reseau: " + answer.error().message};
        }
        if (!answer->ok()) return {false, "Erreur reseau: HTTP " + std::to_string(answer->status)};
        std::error_code ec;
        auto size = fs::file_size(file, ec);
        // On failure file_size returns the largest possible value, which would pass the minimum;
        // zero makes the check refuse.
        if (ec) size = 0;
        if (size < MIN_PACKAGE_BYTES)
            return {false,
                    "Fichier telecharge trop petit (" + std::to_string(size) + " bytes) — telechargement corrompu"};
        if (expected_sha256 && !trim(*expected_sha256).empty()) {
            if (!verify_sha256(file, *expected_sha256))
                return {false, "Hash SHA-256 invalide — fichier corrompu ou altere. Reessayez."};
            print("[updater] SHA-256 verifie OK");
        } else {
            logger()->warn("[updater] Pas de SHA-256 dans release-info.json pour {} — intégrité non vérifiable",
                           file.filename().string());
            print("[updater] Pas de hash SHA-256 disponible, verification ignoree");
        }
        char mb[32];
        // One decimal is kept: 5767168 bytes divided by 1048576 prints as 5.5.
        std::snprintf(mb, sizeof mb, "%.1f", static_cast<double>(size) / 1048576.0);
        print("[updater] Telecharge: " + file.string() + " (" + mb + " MB)");
        switch (options.platform) {
            case Platform::mac: return install_mac_dmg(file, *folder, options);
            case Platform::windows: return install_windows_exe(file, options);
            case Platform::linux: break;
        }
        return {false, "Installation automatique non disponible sur ce système: installez le paquet vérifié " +
                           file.filename().string() + " avec le gestionnaire de paquets."};
    } catch (const std::exception& e) {
        return {false, std::string("Erreur telechargement: ") + e.what()};
    }
}

}  // namespace orbelo::update
