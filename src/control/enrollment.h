// Enrollment: gives the agent its node identity. Start-up calls LoadOrEnroll once; with an
// identity file it loads it and repairs what is missing (node token, end-to-end keys, mesh
// IPv6 address); without one it enrolls with a token from the settings, or through the
// interactive device authorization, in which a person approves the node in a browser.
// Enrollment's HTTPS clients trust only the `mesh-ca-cert` file when that is set.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/http/curl_http_client.h"
#include "base/logger.h"
#include "base/result.h"
#include "control/identity.h"
#include "core/config/config.h"

namespace tavelo::control {

// The settings enrollment reads.
struct EnrollmentSettings {
  std::string coordinator_url;
  std::string api_token;
  std::string enrollment_token;
  std::string auth_key;
  std::string node_name;
  std::string node_kind;
  bool exit_node_intent = false;
  std::string identity_path;
  std::string mesh_ca_cert;
};

// The enrollment fields of the settings record.
EnrollmentSettings EnrollmentSettingsFrom(const core::Config& cfg);

// Time of the device-authorization flow; tests pass their own.
struct EnrollClock {
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // Waits `d`; false when `stop` was requested first.
  std::function<bool(std::stop_token, std::chrono::nanoseconds)> wait = WaitFor;
  static bool WaitFor(std::stop_token stop, std::chrono::nanoseconds d);
};

struct EnrollOptions {
  EnrollClock clock;
  int prompt_fd = 1;  // where the device-authorization instructions go
};

Result<Enrollment> LoadOrEnroll(std::stop_token stop, const EnrollmentSettings& cfg,
                                base::StructuredLogger* log, const EnrollOptions& opts = {});

// The coordinator's enrollment (without end-to-end keys): by token when one of `api-token`,
// `token`, `auth-key` is set, else by device authorization.
Result<Enrollment> Enroll(std::stop_token stop, const EnrollmentSettings& cfg,
                          std::string_view e2e_public_key, const EnrollOptions& opts = {});

// The HTTPS client for `mesh_ca_cert_path`: built once per path and kept; an empty path gives
// a client on the system trust store. Replies are read up to 1 MiB. A path whose file holds no
// usable CA is an error: enrollment never falls back to the system store when the operator pinned a
// CA.
Result<std::shared_ptr<base::CurlHttpClient>> CreatePinnedHTTPClient(
    const std::string& mesh_ca_cert_path, std::chrono::milliseconds timeout);

// The node token of the process: the identity's token when it holds one, which then also
// replaces `api-token` (so the "/metrics" guard asks for it) and clears `token`; otherwise
// `api-token` when set, else `token`, and `cfg` stays as it is.
std::string ChooseNodeToken(const Enrollment& identity, core::Config& cfg);

// Fills a blank `mesh_ipv6` from `mesh_ip`; returns whether it did.
bool BackfillMeshIPv6Identity(Enrollment& e);

// A complete set of mesh material (CA bundle, certificate, key) must be usable before any of
// it is stored: the key matches the certificate and the bundle holds a certificate.
Result<> CheckMeshMaterial(const Enrollment& e);

// Text from the coordinator shown on the terminal, without control characters and without
// bidirectional controls that could disguise it.
std::string StripControlCharacters(std::string_view text);

}  // namespace tavelo::control
