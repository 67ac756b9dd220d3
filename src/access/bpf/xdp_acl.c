// The XDP ACL: first matching rule of acl_rules decides pass or drop for each IPv4 frame;
// acl_meta holds how many entries are active and the verdict when none matches. Compiled
// by the host's clang at run time and loaded by the agent's XDP ACL controller.
#include <linux/bpf.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/udp.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#define MAX_ACL_RULES 1024

struct acl_rule {
  __u32 src_ip;    // network order, as in the header
  __u32 src_mask;  // 0: any source
  __u32 dst_ip;
  __u32 dst_mask;  // 0: any destination
  __u8 proto;      // 0: any
  __u8 action;     // 1 pass, 0 drop
  __u16 port_start;  // host order; start and end 0: any port
  __u16 port_end;
  __u16 pad;
};

struct acl_meta {
  __u32 has_rules;
  __u32 default_action;
  __u32 rule_count;
};

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, struct acl_rule);
  __uint(max_entries, MAX_ACL_RULES);
} acl_rules SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_ARRAY);
  __type(key, __u32);
  __type(value, struct acl_meta);
  __uint(max_entries, 1);
} acl_meta SEC(".maps");

struct match_ctx {
  __u32 src;
  __u32 dst;
  __u32 count;
  __u16 port;
  __u8 proto;
  __u8 has_port;
  int verdict;  // -1 until a rule matches
};

static long match_rule(__u32 index, struct match_ctx *m) {
  if (index >= m->count) return 1;
  __u32 key = index;
  struct acl_rule *r = bpf_map_lookup_elem(&acl_rules, &key);
  if (!r) return 0;
  if (r->src_mask && (m->src & r->src_mask) != r->src_ip) return 0;
  if (r->dst_mask && (m->dst & r->dst_mask) != r->dst_ip) return 0;
  if (r->proto && r->proto != m->proto) return 0;
  if (m->has_port && (r->port_start || r->port_end) &&
      (m->port < r->port_start || m->port > r->port_end))
    return 0;
  m->verdict = r->action ? XDP_PASS : XDP_DROP;
  return 1;
}

SEC("xdp")
int xdp_acl(struct xdp_md *ctx) {
  void *data = (void *)(long)ctx->data;
  void *data_end = (void *)(long)ctx->data_end;

  struct ethhdr *eth = data;
  if ((void *)(eth + 1) > data_end) return XDP_PASS;
  if (eth->h_proto != bpf_htons(ETH_P_IP)) return XDP_PASS;

  struct iphdr *ip = (void *)(eth + 1);
  if ((void *)(ip + 1) > data_end) return XDP_PASS;
  __u32 hlen = ip->ihl * 4;
  if (hlen < sizeof(*ip)) return XDP_PASS;
  if ((void *)ip + hlen > data_end) return XDP_PASS;

  struct match_ctx m = {.src = ip->saddr, .dst = ip->daddr, .proto = ip->protocol, .verdict = -1};
  // A fragment after the first carries no transport header: its bytes are not ports.
  int later_fragment = (ip->frag_off & bpf_htons(0x1fff)) != 0;
  if (!later_fragment && (m.proto == IPPROTO_TCP || m.proto == IPPROTO_UDP)) {
    void *l4 = (void *)ip + hlen;
    if (m.proto == IPPROTO_TCP) {
      struct tcphdr *tcp = l4;
      if ((void *)(tcp + 1) > data_end) return XDP_PASS;
      m.port = bpf_ntohs(tcp->dest);
    } else {
      struct udphdr *udp = l4;
      if ((void *)(udp + 1) > data_end) return XDP_PASS;
      m.port = bpf_ntohs(udp->dest);
    }
    m.has_port = 1;
  }

  __u32 zero = 0;
  struct acl_meta *meta = bpf_map_lookup_elem(&acl_meta, &zero);
  if (!meta) return XDP_PASS;
  if (later_fragment) return meta->default_action ? XDP_PASS : XDP_DROP;
  m.count = meta->rule_count;
  if (m.count > MAX_ACL_RULES) m.count = MAX_ACL_RULES;

  bpf_loop(MAX_ACL_RULES, match_rule, &m, 0);
  if (m.verdict >= 0) return m.verdict;
  return meta->default_action ? XDP_PASS : XDP_DROP;
}

char _license[] SEC("license") = "GPL";
