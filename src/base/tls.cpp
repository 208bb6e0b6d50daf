#include "base/tls.hpp"

#include <openssl/x509v3.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "base/paths.hpp"

namespace orbelo {

namespace {

bool is_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string find_ca_bundle() {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env && is_file(env)) {
        return env;
    }
    if (is_packaged()) {
        const auto shipped = project_root() / "certs" / "cacert.pem";
        if (is_file(shipped)) return shipped.string();
    }
    for (const char* candidate :
         {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt", "/etc/ssl/cert.pem"}) {
        if (is_file(candidate)) return candidate;
    }
    return {};
}

}  // namespace

const std::string& ca_bundle_path() {
    // Never destroyed: detached threads (a capsule prefetch inside curl) may still read it
    // while exit runs the static destructors.
    static const std::string* const path = new std::string(find_ca_bundle());
    return *path;
}

SSL_CTX* get_ssl_context() {
    static std::once_flag once;
    static SSL_CTX* context = nullptr;
    std::call_once(once, [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (!ctx) return;
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        X509_VERIFY_PARAM_set_hostflags(SSL_CTX_get0_param(ctx), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const std::string& bundle = ca_bundle_path();
        // A bundle that fails to load leaves the store empty: every peer is then refused,
        // never trusted by default.
        if (bundle.empty())
            SSL_CTX_set_default_verify_paths(ctx);
        else
            SSL_CTX_load_verify_locations(ctx, bundle.c_str(), nullptr);
        context = ctx;
    });
    return context;
}

}  // namespace orbelo
