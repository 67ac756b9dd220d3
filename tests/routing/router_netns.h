// The host a router test changes: a "client" network namespace with a TUN device (mesh
// address 100.64.0.5), a veth uplink (192.0.2.2/24, 2001:db8:1::2/64) whose default routes
// go to an "internet" namespace (192.0.2.1, 2001:db8:1::1 and ::3, servers 198.51.100.7 and
// 203.0.113.5 on its loopback) with no route back to the mesh; readers for what the kernel
// holds afterwards. Both namespaces go away at the end, whatever the test left. Needs root.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "dataplane/netns_pair.h"
#include "testutil/testutil.h"

namespace tavelo::testing {

// Runs `fn` on a thread inside namespace `ns`; netlink sockets and programs started there
// belong to it.
inline void RunIn(const std::string& ns, const std::function<void()>& fn) {
  dataplane::testing::NetnsPair::RunIn(ns, fn);
}

class RouterNet {
 public:
  // `uplink` names the client's end of the uplink; empty: a generated name.
  explicit RouterNet(std::string uplink = "") {
    static std::atomic<int> seq{0};
    const std::string id = fmt::format("{}x{}", ::getpid(), seq++);
    client_ = "rtc" + id;
    internet_ = "rti" + id;
    uplink_ = uplink.empty() ? "rtu" + id : uplink;
    tun_ = "rtt" + id;
    const std::string far = "rtv" + id;
    Must({"ip", "netns", "add", client_});
    Must({"ip", "netns", "add", internet_});
    Must({"ip", "-n", client_, "link", "add", uplink_, "type", "veth", "peer", "name", far, "netns",
          internet_});
    Ip({"link", "set", "lo", "up"});
    Ip({"addr", "add", "192.0.2.2/24", "dev", uplink_});
    Ip({"addr", "add", "2001:db8:1::2/64", "dev", uplink_, "nodad"});
    Ip({"link", "set", uplink_, "up"});
    Ip({"route", "add", "default", "via", "192.0.2.1"});
    Ip({"-6", "route", "add", "default", "via", "2001:db8:1::1"});
    Ip({"tuntap", "add", "dev", tun_, "mode", "tun"});
    Ip({"addr", "add", "100.64.0.5/32", "dev", tun_});
    Ip({"link", "set", tun_, "up"});
    InternetIp({"link", "set", "lo", "up"});
    InternetIp({"addr", "add", "192.0.2.1/24", "dev", far});
    InternetIp({"addr", "add", "2001:db8:1::1/64", "dev", far, "nodad"});
    InternetIp({"addr", "add", "2001:db8:1::3/64", "dev", far, "nodad"});
    InternetIp({"addr", "add", "198.51.100.7/32", "dev", "lo"});
    InternetIp({"addr", "add", "203.0.113.5/32", "dev", "lo"});
    InternetIp({"link", "set", far, "up"});
  }
  ~RouterNet() {
    Run({"ip", "netns", "del", client_});
    Run({"ip", "netns", "del", internet_});
  }
  RouterNet(const RouterNet&) = delete;
  RouterNet& operator=(const RouterNet&) = delete;

  const std::string& client() const { return client_; }
  const std::string& internet() const { return internet_; }
  const std::string& uplink() const { return uplink_; }
  const std::string& tun() const { return tun_; }

  // `ip` in the client namespace; must succeed.
  void Ip(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", client_});
    Must(args);
  }
  void InternetIp(std::vector<std::string> args) const {
    args.insert(args.begin(), {"ip", "-n", internet_});
    Must(args);
  }
  // A program run inside the client namespace.
  ProgramResult InClient(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", client_});
    return Run(argv);
  }

  // `ip -j rule` of the client: the rules at `priority`.
  nlohmann::json RulesAt(int priority) const {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& r : Json({"ip", "-j", "rule"})) {
      if (r.value("priority", -1) == priority) out.push_back(r);
    }
    return out;
  }
  nlohmann::json RulesText() const { return Json({"ip", "-j", "rule"}); }
  nlohmann::json Table(int table) const {
    return Json({"ip", "-j", "route", "show", "table", std::to_string(table)});
  }
  // `nft -j list ruleset`, parsed.
  nlohmann::json Ruleset() const { return Json({"nft", "-j", "list", "ruleset"}); }
  std::string Tables() const { return InClient({"nft", "list", "tables"}).out; }
  std::string Forwarding() const { return InClient({"cat", "/proc/sys/net/ipv4/ip_forward"}).out; }
  // The device the kernel would send a packet to `dst` through.
  std::string RouteDev(const std::string& dst) const {
    auto j = Json({"ip", "-j", "route", "get", dst});
    return j.empty() ? "" : j[0].value("dev", "");
  }
  // The nft rules of `table` as their JSON expressions, one dump per rule.
  std::vector<std::string> NftRules(const std::string& table) const {
    std::vector<std::string> out;
    for (const auto& item : Ruleset().value("nftables", nlohmann::json::array())) {
      if (item.contains("rule") && item["rule"].value("table", "") == table) {
        out.push_back(item["rule"]["expr"].dump());
      }
    }
    return out;
  }

 private:
  nlohmann::json Json(std::vector<std::string> argv) const {
    auto r = InClient(std::move(argv));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.out.empty()) return nlohmann::json::array();
    return nlohmann::json::parse(r.out);
  }
  static void Must(const std::vector<std::string>& argv) {
    auto r = Run(argv);
    ASSERT_EQ(r.exit_code, 0) << fmt::format("{}", fmt::join(argv, " ")) << ": " << r.err;
  }
  std::string client_, internet_, uplink_, tun_;
};

}  // namespace tavelo::testing
