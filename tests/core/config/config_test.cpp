/*
 * Checks how Load builds a service's Config from defaults, environment variables and command-line
 * flags, where a flag beats a variable and a variable beats a default. LoadWith feeds it a made-up
 * environment, so the process's own variables play no part. Typed variables are parsed before the
 * flags, so a bad one fails the load even if its flag is given. A failed load carries its message
 * in the result, while usage text and flag complaints go to a separate output string. The tables
 * walk the settings by kind, and the last test pins the help text and the number of flags.
 */
#include "core/config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/config/flag_set.h"

namespace tavelo::core {
namespace {

using namespace std::chrono_literals;

// Keeps the printed text beside the result, since several tests judge a failure by both.
struct Loaded {
  Result<Config> cfg;
  std::string output;
};

// The service name picks both the defaults and the variable prefix, so with the default "agent"
// the variables must start with TAVELO_AGENT_. The arguments hold flags only, without a program
// name in front.
Loaded LoadWith(std::map<std::string, std::string, std::less<>> vars,
                std::vector<std::string> args = {}, std::string_view service = "agent") {
  // Load writes its text into l.output, so the struct has to exist before the call. The empty
  // Config just fills the result until Load's own replaces it.
  Loaded l{Config{}, ""};
  l.cfg = Load(service, "0.0.0.0:8081", args, base::Environment(std::move(vars)), l.output);
  return l;
}

// The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
// short.
std::string HostName() {
  char buf[256] = {};
  gethostname(buf, sizeof(buf) - 1);
  return buf;
}

TEST(ConfigTest, AgentDefaults) {
  // HOME is the one variable set, so the paths under /home/op are derived from it and the other
  // values are built-in defaults.
  auto l = LoadWith({{"HOME", "/home/op"}});
  // Ends the test on a failed load, with its message, before the result is dereferenced below.
  ASSERT_TRUE(l.cfg) << l.cfg.error().message();
  const Config& c = *l.cfg;
  EXPECT_EQ(c.ListenAddr, "0.0.0.0:8081");
  EXPECT_EQ(c.CoordinatorURL, "");
  EXPECT_EQ(c.AgentCompatibilityReportPath, "/var/lib/tavelo/agent/install_compatibility.json");
  // The default is the machine's own name, so it is compared with a live lookup and not a fixed
  // text.
  EXPECT_EQ(c.NodeName, HostName());
  EXPECT_EQ(c.NodeKind, "peer");
  // 1433 is also the smallest MTU that keeps mesh IPv6 on while QUIC listens, as the capability
  // tests show; a lower default would turn it off.
  EXPECT_EQ(c.MTU, 1433);
  EXPECT_EQ(c.QUICListenAddr, "0.0.0.0:4242");
  EXPECT_EQ(c.TunName, "");
  EXPECT_EQ(c.QueueID, 0);
  // The agent gets no store path although HOME would allow one; the coordinator does get one, in
  // the next test.
  EXPECT_EQ(c.StorePath, "");
  EXPECT_EQ(c.IdentityPath, "/home/op/.config/tavelo/tavelo_agent_identity.json");
  EXPECT_EQ(c.ACMECacheDir, "/home/op/.config/tavelo/acme");
  EXPECT_EQ(c.ACMEHTTPAddr, "0.0.0.0:80");
  EXPECT_EQ(c.BootstrapTokenTTL, 24h);
  // Has no flag of its own: FlagFailures expects --node-token-rotation-interval to be refused as
  // undefined.
  EXPECT_EQ(c.NodeTokenRotationInterval, 0ns);
  EXPECT_EQ(c.MagicDNSAddr, "127.0.0.1:53");
  EXPECT_EQ(c.MagicDNSDomain, "tavelo.mesh");
  EXPECT_EQ(c.MagicDNSTTL, 30);
  EXPECT_EQ(c.MagicDNSRefresh, 30);
  EXPECT_FALSE(c.MagicDNSIPv6);
  EXPECT_EQ(c.MagicDNSDoHAddr, "127.0.0.1:8853");
  EXPECT_EQ(c.FirewallMode, "off");
  EXPECT_TRUE(c.AutoUpdateEnabled);
  EXPECT_TRUE(c.TrustMeshCA);
  EXPECT_EQ(c.FirewallPoll, 10s);
  EXPECT_EQ(c.FirewallChain, "TAVELO");
  EXPECT_EQ(c.FirewallState, "/var/lib/tavelo/firewall");
  EXPECT_TRUE(c.RateLimitOn);
  EXPECT_TRUE(c.RemoteSSHEnabled);
  EXPECT_EQ(c.RemoteSSHAllowedUsers, std::vector<std::string>{"*"});
  EXPECT_TRUE(c.RemoteSSHRequireSupervisorApproval);
  EXPECT_EQ(c.RelayRateLimit, 1000);
  EXPECT_EQ(c.RelayRateBurst, 200);
  EXPECT_EQ(c.RelayMaxConns, 10000);
  EXPECT_EQ(c.RelayStatePath, "/var/lib/tavelo/relay.state");
  EXPECT_FALSE(c.AllowInsecureHTTP);
  // A successful load prints nothing.
  EXPECT_EQ(l.output, "");
}

// Covers the defaults that change with the service. The host name, remote SSH, magic DNS address
// and report path the agent gets are empty or off for the relay.
TEST(ConfigTest, ServiceSpecificDefaults) {
  auto relay = LoadWith({{"HOME", "/h"}}, {}, "relay");
  ASSERT_TRUE(relay.cfg);
  EXPECT_EQ(relay.cfg->QUICListenAddr, "0.0.0.0:4243");
  EXPECT_EQ(relay.cfg->NodeName, "");
  EXPECT_FALSE(relay.cfg->RemoteSSHEnabled);
  EXPECT_TRUE(relay.cfg->RemoteSSHAllowedUsers.empty());
  EXPECT_EQ(relay.cfg->MagicDNSAddr, "");
  EXPECT_EQ(relay.cfg->AgentCompatibilityReportPath, "");

  auto ingress = LoadWith({{"HOME", "/h"}}, {}, "ingress");
  ASSERT_TRUE(ingress.cfg);
  EXPECT_EQ(ingress.cfg->NodeKind, "platform");
  EXPECT_EQ(ingress.cfg->IdentityPath, "/h/.config/tavelo/ingress_identity.json");
  EXPECT_EQ(ingress.cfg->QUICListenAddr, "");

  auto coord = LoadWith({{"HOME", "/h"}}, {}, "coordinator");
  ASSERT_TRUE(coord.cfg);
  // The coordinator's identity has a fixed place under /var/lib and ignores HOME, while its store
  // path follows HOME.
  EXPECT_EQ(coord.cfg->IdentityPath, "/var/lib/tavelo/coordinator/remote_ssh_mesh_identity.json");
  EXPECT_EQ(coord.cfg->StorePath, "/h/.config/tavelo/coordinator_store.json");

  // The prefix follows the service: the agent's variables do not reach the relay.
  auto r = LoadWith({{"TAVELO_RELAY_MTU", "1500"}, {"TAVELO_AGENT_MTU", "1400"}}, {}, "relay");
  ASSERT_TRUE(r.cfg);
  // The two variables differ on purpose: 1400 here would mean that the agent's prefix reached the
  // relay.
  EXPECT_EQ(r.cfg->MTU, 1500);
}

TEST(ConfigTest, DefaultPaths) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    const char* identity;
    const char* store;
    const char* acme;
  };
  // With no usable base directory the paths become bare file names, relative to the working
  // directory, and most of them carry a tavelo_ prefix in place of the missing folder.
  // XDG_CONFIG_HOME is used as it stands, while HOME gets .config added. The trailing slash of
  // "/home/op/" does not end up doubled.
  const Case cases[] = {
      {{}, "tavelo_agent_identity.json", "tavelo_coordinator_store.json", "tavelo_acme"},
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}},
       "/x/tavelo/tavelo_agent_identity.json",
       "/x/tavelo/coordinator_store.json",
       "/x/tavelo/acme"},
      {{{"HOME", "/home/op/"}},
       "/home/op/.config/tavelo/tavelo_agent_identity.json",
       "/home/op/.config/tavelo/coordinator_store.json",
       "/home/op/.config/tavelo/acme"},
      // A relative XDG_CONFIG_HOME is not usable, and HOME is not consulted then.
      {{{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}},
       "tavelo_agent_identity.json",
       "tavelo_coordinator_store.json",
       "tavelo_acme"},
  };
  for (const auto& c : cases) {
    base::Environment env(c.env);
    EXPECT_EQ(defaultIdentityPath(env), c.identity);
    EXPECT_EQ(defaultStorePath(env), c.store);
    EXPECT_EQ(defaultACMECachePath(env), c.acme);
  }
}

// Every setting reads its variable and its flag, the flag winning.
TEST(ConfigTest, EveryTextSettingHasItsVariableAndFlag) {
  // The member pointer lets one loop read a different Config field for each row.
  struct Case {
    const char* var;
    const char* flag;
    std::string Config::*field;
  };
  // Variable and flag names do not follow from one another: TAVELO_AGENT_TRUST_USERS pairs with
  // trust-mesh-ca-users and TAVELO_AGENT_RELAY_TOKEN with relay-reg-token. Both are therefore
  // spelled out, and a new text setting needs its own row.
  const Case cases[] = {
      {"TAVELO_AGENT_LISTEN", "listen", &Config::ListenAddr},
      {"TAVELO_AGENT_STUN_LISTEN", "stun-listen", &Config::STUNListen},
      {"TAVELO_AGENT_COORDINATOR_URL", "coordinator-url", &Config::CoordinatorURL},
      {"TAVELO_AGENT_TOKEN", "token", &Config::EnrollmentToken},
      {"TAVELO_AGENT_API_TOKEN", "api-token", &Config::APIToken},
      {"TAVELO_AGENT_API_TOKENS", "api-tokens", &Config::APITokens},
      {"TAVELO_AGENT_AUTH_KEY", "auth-key", &Config::AuthKey},
      {"TAVELO_AGENT_SESSION_ID", "session-id", &Config::SessionId},
      {"TAVELO_AGENT_RUNTIME_MODE", "runtime-mode", &Config::AgentRuntimeMode},
      {"TAVELO_AGENT_COMPATIBILITY_REPORT", "compatibility-report",
       &Config::AgentCompatibilityReportPath},
      {"TAVELO_AGENT_NAME", "name", &Config::NodeName},
      {"TAVELO_AGENT_QUIC_LISTEN", "quic-listen", &Config::QUICListenAddr},
      {"TAVELO_AGENT_QUIC_PUBLIC_ADDR", "quic-public-addr", &Config::QUICPublicAddr},
      {"TAVELO_AGENT_STUN_SERVERS", "stun-servers", &Config::AgentSTUNServers},
      {"TAVELO_AGENT_QUIC_PEER", "quic-peer", &Config::QUICPeerAddr},
      {"TAVELO_AGENT_QUIC_PEER_ID", "quic-peer-id", &Config::QUICPeerID},
      {"TAVELO_AGENT_TUN", "tun", &Config::TunName},
      {"TAVELO_AGENT_IFACE", "iface", &Config::Interface},
      {"TAVELO_AGENT_PEER_MAC", "peer-mac", &Config::PeerMAC},
      {"TAVELO_AGENT_XDP_ACL_IFACE", "xdp-acl-iface", &Config::XDPACLInterface},
      {"TAVELO_AGENT_STORE", "store", &Config::StorePath},
      {"TAVELO_AGENT_DB_URL", "db-url", &Config::DBURL},
      {"TAVELO_AGENT_IDENTITY", "identity", &Config::IdentityPath},
      {"TAVELO_AGENT_MESH_CA_CERT", "mesh-ca-cert", &Config::MeshCACert},
      {"TAVELO_AGENT_MESH_CA_KEY", "mesh-ca-key", &Config::MeshCAKey},
      {"TAVELO_AGENT_CA_KEK", "ca-kek", &Config::CAKEK},
      {"TAVELO_AGENT_MESH_CERT", "mesh-cert", &Config::MeshCert},
      {"TAVELO_AGENT_MESH_KEY", "mesh-key", &Config::MeshKey},
      {"TAVELO_AGENT_TLS_CERT", "tls-cert", &Config::TLSCert},
      {"TAVELO_AGENT_TLS_KEY", "tls-key", &Config::TLSKey},
      {"TAVELO_AGENT_METRICS_ALLOWED_IPS", "metrics-allowed-ips", &Config::MetricsAllowedIPs},
      {"TAVELO_AGENT_ACME_DOMAINS", "acme-domains", &Config::ACMEDomains},
      {"TAVELO_AGENT_ACME_EMAIL", "acme-email", &Config::ACMEEmail},
      {"TAVELO_AGENT_ACME_CACHE", "acme-cache", &Config::ACMECacheDir},
      {"TAVELO_AGENT_ACME_HTTP", "acme-http-addr", &Config::ACMEHTTPAddr},
      {"TAVELO_AGENT_MANAGEMENT_HTTPS_LISTEN", "management-https-listen",
       &Config::ManagementHTTPSListen},
      {"TAVELO_AGENT_MANAGEMENT_HTTP_REDIRECT_LISTEN", "management-http-redirect-listen",
       &Config::ManagementHTTPRedirectListen},
      {"TAVELO_AGENT_MANAGEMENT_PUBLIC_HOST", "management-public-host",
       &Config::ManagementPublicHost},
      {"TAVELO_AGENT_RELAYS", "relays", &Config::RelayAddrs},
      {"TAVELO_AGENT_MAGIC_DNS_ADDR", "magic-dns-addr", &Config::MagicDNSAddr},
      {"TAVELO_AGENT_MAGIC_DNS_DOMAIN", "magic-dns-domain", &Config::MagicDNSDomain},
      {"TAVELO_AGENT_MAGIC_DNS_UPSTREAMS", "magic-dns-upstreams", &Config::MagicDNSUpstreams},
      {"TAVELO_AGENT_MAGIC_DNS_DOH_ADDR", "magic-dns-doh-addr", &Config::MagicDNSDoHAddr},
      {"TAVELO_AGENT_FIREWALL_MODE", "firewall-mode", &Config::FirewallMode},
      {"TAVELO_AGENT_TRUST_USERS", "trust-mesh-ca-users", &Config::TrustMeshCAUsers},
      {"TAVELO_AGENT_FIREWALL_CHAIN", "firewall-chain", &Config::FirewallChain},
      {"TAVELO_AGENT_FIREWALL_STATE_DIR", "firewall-state-dir", &Config::FirewallState},
      {"TAVELO_AGENT_WAF_ASN_DB", "waf-asn-db", &Config::WAFASNDBPath},
      {"TAVELO_AGENT_WAF_COUNTRY_DB", "waf-country-db", &Config::WAFCountryDBPath},
      {"TAVELO_AGENT_RELAY_STATE", "relay-state", &Config::RelayStatePath},
      {"TAVELO_AGENT_RELAY_TOKEN", "relay-reg-token", &Config::RelayRegToken},
      {"TAVELO_AGENT_RELAY_REGION", "relay-region", &Config::RelayRegion},
  };
  for (const auto& c : cases) {
    // The same odd value suits each row because Load does not check the format of these texts;
    // even the firewall mode and the MAC address come through unchanged.
    auto from_env = LoadWith({{c.var, "x:1"}});
    ASSERT_TRUE(from_env.cfg) << c.var;
    // The .* operator binds more loosely than the plain dot and the leading star, so c.field is
    // read first and then applied to the Config.
    EXPECT_EQ((*from_env.cfg).*c.field, "x:1") << c.var;
    // The variable stays set while the flag is given, so the result proves which one wins and not
    // merely that the flag is read.
    auto from_flag = LoadWith({{c.var, "x:1"}}, {std::string("--") + c.flag + "=y:2"});
    ASSERT_TRUE(from_flag.cfg) << c.flag;
    EXPECT_EQ((*from_flag.cfg).*c.field, "y:2") << c.flag;
  }
}

TEST(ConfigTest, NonTextSettingsParseTheirVariablesWithTheirMessages) {
  struct Case {
    const char* var;
    const char* flag;
    const char* good;  // accepted in the variable
    const char* message;
  };
  // Each message holds a label and the parser's complaint about "bad". Integers, plain booleans
  // and durations use Go-style wording, and the two on/off switches have their own. The label is
  // not always the flag name: exit-node is reported as "exit node intent" and rate-limit-auth-rpm
  // as "auth rate limit rpm", so copy it with care. The accepted values also try several boolean
  // spellings, such as "t", "TRUE" and "F".
  const Case cases[] = {
      {"TAVELO_AGENT_MTU", "mtu", "1400",
       "parse mtu: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_MAGIC_DNS_TTL", "magic-dns-ttl", "5",
       "parse magic dns ttl: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_MAGIC_DNS_REFRESH", "magic-dns-refresh", "5",
       "parse magic dns refresh: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_MAGIC_DNS_IPV6", "magic-dns-ipv6", "true",
       "parse magic dns ipv6: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_FIREWALL_POLL", "firewall-poll", "1m",
       "parse firewall poll: time: invalid duration \"bad\""},
      {"TAVELO_AGENT_RATE_LIMIT_RPM", "rate-limit-rpm", "5",
       "parse rate limit rpm: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_RATE_LIMIT_BURST", "rate-limit-burst", "5",
       "parse rate limit burst: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_TRUST_MESH_CA", "trust-mesh-ca", "off",
       "parse trust mesh ca: invalid value \"bad\" (want on/off/true/false/1/0/yes/no)"},
      {"TAVELO_AGENT_AUTO_UPDATE", "auto-update", "no",
       "parse auto update: invalid value \"bad\" (want on/off/true/false/1/0/yes/no)"},
      {"TAVELO_AGENT_RATE_LIMIT_AUTH_RPM", "rate-limit-auth-rpm", "5",
       "parse auth rate limit rpm: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_RATE_LIMIT_AUTH_BURST", "rate-limit-auth-burst", "5",
       "parse auth rate limit burst: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_REMOTE_SSH_ENABLED", "remote-ssh-enabled", "false",
       "parse remote ssh enabled: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_REMOTE_SSH_REQUIRE_SUPERVISOR_APPROVAL",
       "remote-ssh-require-supervisor-approval", "F",
       "parse remote ssh require supervisor approval: strconv.ParseBool: parsing \"bad\": invalid "
       "syntax"},
      {"TAVELO_AGENT_RATE_LIMIT", "rate-limit", "5",
       "parse rate limit: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_RATE_BURST", "rate-burst", "5",
       "parse rate burst: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_MAX_CONNECTIONS", "max-connections", "5",
       "parse max connections: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_QUEUE", "queue", "3",
       "parse queue: strconv.Atoi: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_ZERO_COPY", "zero-copy", "1",
       "parse zero-copy: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_INSECURE_HTTP", "insecure-http", "t",
       "parse insecure http: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_METRICS_PUBLIC", "metrics-public", "TRUE",
       "parse metrics public: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_EXIT_NODE", "exit-node", "True",
       "parse exit node intent: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_REQUIRE_CA_KEK", "require-ca-kek", "0",
       "parse require ca kek: strconv.ParseBool: parsing \"bad\": invalid syntax"},
      {"TAVELO_AGENT_BOOTSTRAP_TOKEN_TTL", "bootstrap-token-ttl", "1h",
       "parse bootstrap token ttl: time: invalid duration \"bad\""},
  };
  for (const auto& c : cases) {
    // Checks acceptance only; the parsed values are compared in ValuesFromVariablesAndFlags.
    EXPECT_TRUE(LoadWith({{c.var, c.good}}).cfg) << c.var;
    // A bad variable fails even when the flag sets the same setting.
    auto l = LoadWith({{c.var, "bad"}}, {std::string("-") + c.flag + "=1"});
    ASSERT_FALSE(l.cfg) << c.var;
    EXPECT_EQ(l.cfg.error().message(), c.message);
    EXPECT_EQ(l.output, "");  // nothing printed: the flags were never parsed
  }
  // The first bad value in the fixed order is the one reported.
  auto two = LoadWith({{"TAVELO_AGENT_QUEUE", "x"}, {"TAVELO_AGENT_MAGIC_DNS_TTL", "y"}});
  ASSERT_FALSE(two.cfg);
  EXPECT_EQ(two.cfg.error().message(),
            "parse magic dns ttl: strconv.Atoi: parsing \"y\": invalid syntax");
}

TEST(ConfigTest, ValuesFromVariablesAndFlags) {
  // Mixes the accepted forms in one load: a flag with its value as a separate argument, one joined
  // by "=", and a bare boolean flag that means true. One or two dashes work alike.
  auto l = LoadWith({{"TAVELO_AGENT_MTU", "1400"},
                     {"TAVELO_AGENT_FIREWALL_POLL", "1m30s"},
                     {"TAVELO_AGENT_BOOTSTRAP_TOKEN_TTL", "-1.5h"},
                     {"TAVELO_AGENT_QUEUE", "+3"},
                     {"TAVELO_AGENT_ZERO_COPY", "T"},
                     {"TAVELO_AGENT_COORDINATOR_URL", "https://c.example "}},
                    {"--mtu", "1500", "-magic-dns-ttl=0x10", "-exit-node"});
  ASSERT_TRUE(l.cfg) << l.cfg.error().message();
  // Both sources set the MTU, and the flag's 1500 replaces the variable's 1400.
  EXPECT_EQ(l.cfg->MTU, 1500);
  // Integer flags accept a base prefix, so 0x10 is read as 16.
  EXPECT_EQ(l.cfg->MagicDNSTTL, 16);
  EXPECT_EQ(l.cfg->FirewallPoll, 90s);
  // A negative duration is accepted as given: -1.5 hours is -90 minutes.
  EXPECT_EQ(l.cfg->BootstrapTokenTTL, -90min);
  EXPECT_EQ(l.cfg->QueueID, 3);
  EXPECT_TRUE(l.cfg->ZeroCopy);
  EXPECT_TRUE(l.cfg->ExitNodeIntent);
  EXPECT_EQ(l.cfg->CoordinatorURL, "https://c.example ");  // text values are not trimmed
}

TEST(ConfigTest, OnOffSwitches) {
  // The words are trimmed and compared without case. Both switches are on by default, and a blank
  // variable leaves them on, so turning one off takes an explicit word.
  const std::pair<const char*, bool> cases[] = {
      {" OFF ", false}, {"off", false}, {"No", false}, {"FALSE", false},
      {"0", false},     {"on", true},   {"YES", true}, {"true", true},
      {"1", true},      {"", true},     {"   ", true},  // blank trims to empty
  };
  for (auto [v, want] : cases) {
    auto trust = LoadWith({{"TAVELO_AGENT_TRUST_MESH_CA", v}});
    ASSERT_TRUE(trust.cfg) << v;
    EXPECT_EQ(trust.cfg->TrustMeshCA, want) << v;
    auto update = LoadWith({{"TAVELO_AGENT_AUTO_UPDATE", v}});
    ASSERT_TRUE(update.cfg) << v;
    EXPECT_EQ(update.cfg->AutoUpdateEnabled, want) << v;
  }
  // The message quotes the value after trimming but in its original case, so "  Maybe\t" is shown
  // as "Maybe".
  auto bad = LoadWith({{"TAVELO_AGENT_TRUST_MESH_CA", "  Maybe\t"}});
  ASSERT_FALSE(bad.cfg);
  EXPECT_EQ(bad.cfg.error().message(),
            "parse trust mesh ca: invalid value \"Maybe\" (want on/off/true/false/1/0/yes/no)");
  // The hex escape ends at the n, which is no hex digit, so the value is three characters long.
  // The control character must appear in the message as the visible text \x01 and not as the raw
  // byte.
  auto ctl = LoadWith({{"TAVELO_AGENT_AUTO_UPDATE", "o\x01n"}});
  ASSERT_FALSE(ctl.cfg);
  EXPECT_EQ(ctl.cfg.error().message(),
            "parse auto update: invalid value \"o\\x01n\" (want on/off/true/false/1/0/yes/no)");
  // On the command line only the boolean words are accepted.
  auto flag_off = LoadWith({}, {"--auto-update=off"});
  ASSERT_FALSE(flag_off.cfg);
  EXPECT_EQ(flag_off.cfg.error().message(),
            "parse flags: invalid boolean value \"off\" for -auto-update: parse error");
  // The boolean word "false" does turn the switch off from the command line, which shows that the
  // refusal above is about the word and not the flag.
  auto flag_false = LoadWith({}, {"--auto-update=false"});
  ASSERT_TRUE(flag_false.cfg);
  EXPECT_FALSE(flag_false.cfg->AutoUpdateEnabled);
}

// Unlike the on/off switches, this variable is compared exactly, without trimming or case folding.
// Just "false", "0" and "no" turn the limiter off; anything else in the table, even "off" or "
// no", leaves it on without an error.
TEST(ConfigTest, LimiterSwitchNeverFails) {
  const std::pair<const char*, bool> cases[] = {
      {"false", false}, {"0", false}, {"no", false}, {"off", true},  {"FALSE", true},
      {" no", true},    {"", true},   {"  ", true},  {"junk", true},
  };
  for (auto [v, want] : cases) {
    auto l = LoadWith({{"TAVELO_AGENT_RATE_LIMIT_ENABLED", v}});
    ASSERT_TRUE(l.cfg) << v;
    // The brackets make blank values visible in a failure message.
    EXPECT_EQ(l.cfg->RateLimitOn, want) << "[" << v << "]";
  }
}

TEST(ConfigTest, ListsAndNormalisedTexts) {
  // Items are split at commas and trimmed, and empty ones dropped, so "alice, ,bob" gives two
  // names. A blank variable gives the "*" default, so it cannot be used to express an empty list.
  const std::pair<const char*, std::vector<std::string>> users[] = {
      {"", {"*"}},
      {"  ", {"*"}},
      {"alice, ,bob", {"alice", "bob"}},
      {" root ", {"root"}},
  };
  for (const auto& [v, want] : users) {
    auto l = LoadWith({{"TAVELO_AGENT_REMOTE_SSH_ALLOWED_USERS", v}});
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ(l.cfg->RemoteSSHAllowedUsers, want) << "[" << v << "]";
  }
  // Just the outer blanks and the newline are removed here; the value stays one text with its
  // comma and is not split into a list.
  auto trust_users = LoadWith({{"TAVELO_AGENT_TRUST_USERS", "  a,b \n"}});
  ASSERT_TRUE(trust_users.cfg);
  EXPECT_EQ(trust_users.cfg->TrustMeshCAUsers, "a,b");

  // The kind is trimmed and lowercased, and "system" is another word for "platform". An unknown
  // kind such as "relay" becomes "peer" without an error.
  const std::pair<const char*, const char*> kinds[] = {
      {"System", "platform"}, {" platform ", "platform"}, {"CORE", "core"}, {"relay", "peer"}};
  for (auto [v, want] : kinds) {
    auto l = LoadWith({}, {std::string("-node-kind=") + v});
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ(l.cfg->NodeKind, want) << v;
  }
}

TEST(ConfigTest, FlagFailures) {
  // An explicit empty value replaces the default address and is refused by a check on the finished
  // setting, so the message lacks the "parse flags:" prefix seen below.
  auto empty_listen = LoadWith({}, {"-listen="});
  ASSERT_FALSE(empty_listen.cfg);
  EXPECT_EQ(empty_listen.cfg.error().message(), "listen address is empty");

  auto unknown = LoadWith({}, {"--node-token-rotation-interval=1h"});
  ASSERT_FALSE(unknown.cfg);
  // The flag is named with one dash even though it was given with two.
  EXPECT_EQ(unknown.cfg.error().message(),
            "parse flags: flag provided but not defined: -node-token-rotation-interval");
  // The output's first line is the same complaint without the "parse flags:" prefix. The usage
  // text follows on a line of its own, which the leading newline in the next search makes sure of.
  EXPECT_EQ(unknown.output.substr(0, unknown.output.find('\n')),
            "flag provided but not defined: -node-token-rotation-interval");
  EXPECT_NE(unknown.output.find("\nUsage of agent:\n"), std::string::npos);

  auto bad_mtu = LoadWith({}, {"--mtu", "abc"});
  ASSERT_FALSE(bad_mtu.cfg);
  // A bad number in a flag gets this short wording, not the strconv text that the same mistake in
  // a variable gives.
  EXPECT_EQ(bad_mtu.cfg.error().message(),
            "parse flags: invalid value \"abc\" for flag -mtu: parse error");
}

TEST(ConfigTest, HelpShowsUsageWithoutCredentials) {
  // Usage prints current defaults, and these come from the variables, so credentials could show up
  // there. Each of the seven credential values contains "secret", which lets one search cover them
  // all. The node name is the control: it must still be shown.
  auto l = LoadWith({{"TAVELO_AGENT_TOKEN", "enroll-secret"},
                     {"TAVELO_AGENT_API_TOKEN", "api-secret"},
                     {"TAVELO_AGENT_DB_URL", "postgres://u:dbsecret@h/db"},
                     {"TAVELO_AGENT_CA_KEK", "kek-secret"},
                     {"TAVELO_AGENT_AUTH_KEY", "auth-secret"},
                     {"TAVELO_AGENT_API_TOKENS", "tokens-secret"},
                     {"TAVELO_AGENT_RELAY_TOKEN", "relay-secret"},
                     {"TAVELO_AGENT_NAME", "node-7"}},
                    {"-h"});
  ASSERT_FALSE(l.cfg);
  // Help comes back as an error with its own code, so a caller can tell a request for help from a
  // real failure.
  EXPECT_TRUE(l.cfg.error().is(FlagSet::kHelpRequested));
  EXPECT_EQ(l.cfg.error().message(), "parse flags: flag: help requested");
  // rfind limited to position 0 is a prefix test: the usage text comes first, with no complaint
  // before it as there is for an unknown flag.
  EXPECT_EQ(l.output.rfind("Usage of agent:\n", 0), 0u);
  EXPECT_EQ(l.output.find("secret"), std::string::npos) << l.output;
  EXPECT_NE(l.output.find("  -name string\n    \t (default \"node-7\")\n"), std::string::npos);
  EXPECT_NE(l.output.find("  -mtu int\n    \t (default 1433)\n"), std::string::npos);
  // The duration is printed in full as 24h0m0s, although the default is simply 24 hours.
  EXPECT_NE(l.output.find("  -bootstrap-token-ttl duration\n    \t (default 24h0m0s)\n"),
            std::string::npos);
  // The help line ends right after its text, so a boolean that is false gets no default note.
  EXPECT_NE(l.output.find("  -exit-node\n    \trequest exit-node provider role during "
                          "enrollment\n"),
            std::string::npos);
  // 78 flags, each with its name line and help line.
  size_t flags = 0;
  // A name line has two spaces before its dash and a help line four spaces and a tab, so only
  // names match. Moving on by one character finds the next match and not the same one again.
  for (size_t p = l.output.find("\n  -"); p != std::string::npos; p = l.output.find("\n  -", p + 1))
    ++flags;
  // Adding or removing a flag changes this number, so update it together with the tables above.
  EXPECT_EQ(flags, 78u);
}

}  // namespace
}  // namespace tavelo::core
