#pragma once
// Shared TLS trust for every HTTPS client of the program.
#include <openssl/ssl.h>

#include <string>

namespace orbelo {

// The CA bundle every client trusts: SSL_CERT_FILE when set, else the bundle shipped with a
// packaged run, else the system's bundle. Empty when none is found (library default).
const std::string& ca_bundle_path();

// One client TLS context (TLS 1.2 at least, peer verification on, trust = ca_bundle_path()),
// made on first use and shared; never freed. The host name is per connection: each client
// sets it on its SSL with SSL_set1_host() (and SNI) so that it is checked too.
SSL_CTX* get_ssl_context();

}  // namespace orbelo
