// The three ways the local HTTP API is served: plain HTTP, HTTPS from certificate files, and
// HTTPS with certificates obtained over ACME. Each serves until the stop token ends, shuts
// down gracefully within 30 s and returns; the entry point blocks in one of them.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/api/http_api.h"

namespace tavelo::base {
class StructuredLogger;
}  // namespace tavelo::base

namespace tavelo::core {

// Where the ACME client finds its certificate authority. Start-up uses the defaults (a
// public CA); tests point it at a local one.
struct AcmeDirectory {
  std::string url = "https://acme-v02.api.letsencrypt.org/directory";
  std::string ca_file;  // trusted roots for the directory's HTTPS; empty: the system store
  // Challenge types in order of preference ("tls-alpn-01", "http-01").
  std::vector<std::string> challenges = {"tls-alpn-01", "http-01"};
};

Result<> Run(std::stop_token stop, std::string_view service, const std::string& addr,
             base::HttpHandler handler, base::StructuredLogger* logger);

Result<> RunTLS(std::stop_token stop, std::string_view service, const std::string& addr,
                base::HttpHandler handler, base::StructuredLogger* logger,
                const std::string& cert_file, const std::string& key_file,
                const std::string& client_ca_file);

Result<> RunACME(std::stop_token stop, std::string_view service, const std::string& https_addr,
                 const std::string& http_addr, const std::vector<std::string>& hostnames,
                 const std::string& cache_dir, const std::string& email, base::HttpHandler handler,
                 base::StructuredLogger* logger, const std::string& client_ca_file,
                 const AcmeDirectory& directory = {});

}  // namespace tavelo::core
