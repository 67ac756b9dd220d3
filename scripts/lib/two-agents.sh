# Two agents on this machine for the demo and the mesh benchmark: each in a network namespace
# of its own joined by a veth pair (10.77.0.1 and 10.77.0.2), enrolled with the test
# coordinator (peer list and an open-mesh ACL), agent A listening on 10.77.0.1:4443 and agent
# B dialling it as its static peer. Sourced; needs root, `root` (the source tree) and `agent`
# (the built program) set. Defines ns_a, ns_b, work, pids, agent_pids and the EXIT trap that
# takes everything down; returns once B can ping A's mesh address. `agent_a_extra`, when set,
# holds more flags for agent A.

id=$$
ns_a="tdemo-a$id" ns_b="tdemo-b$id" veth_a="tdva$id" veth_b="tdvb$id"
work="$(mktemp -d /tmp/tavelo-demo.XXXXXX)"
pids=()

cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  ip netns del "$ns_a" 2>/dev/null || true
  ip netns del "$ns_b" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "== network: $ns_a (10.77.0.1) <-> $ns_b (10.77.0.2)"
ip netns add "$ns_a"
ip netns add "$ns_b"
ip link add "$veth_a" netns "$ns_a" type veth peer name "$veth_b" netns "$ns_b"
ip -n "$ns_a" addr add 10.77.0.1/24 dev "$veth_a"
ip -n "$ns_b" addr add 10.77.0.2/24 dev "$veth_b"
for ns in "$ns_a" "$ns_b"; do ip -n "$ns" link set lo up; done
ip -n "$ns_a" link set "$veth_a" up
ip -n "$ns_b" link set "$veth_b" up

echo "== keys and certificates"
cd "$work"
# The coordinator's HTTPS certificate and the mesh CA with one certificate per node.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=demo-ca \
  -keyout ca.key -out ca.pem 2>/dev/null
leaf() { # name san
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$1" \
    -keyout "$1.key" -out "$1.csr" 2>/dev/null
  openssl x509 -req -in "$1.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth,clientAuth\n' "$2") \
    -out "$1.pem" 2>/dev/null
}
# Mesh certificates name the node in the CN and "TAVELO" as the name peers verify.
leaf node-a "DNS:TAVELO"
leaf node-b "DNS:TAVELO"
# X25519 end-to-end keys: the raw 32 bytes, base64.
x25519() { # name
  openssl genpkey -algorithm X25519 -outform DER -out "$1.x25519.der" 2>/dev/null
  tail -c 32 "$1.x25519.der" | base64 -w0 >"$1.e2e.priv"
  openssl pkey -inform DER -in "$1.x25519.der" -pubout -outform DER | tail -c 32 | base64 -w0 \
    >"$1.e2e.pub"
}
x25519 node-a
x25519 node-b

identity() { # name mesh-ip mesh-ipv6
  python3 - "$@" <<'EOF'
import json, sys
name, ip4, ip6 = sys.argv[1:4]
read = lambda p: open(p).read()
json.dump({"id": name, "name": name, "mesh_ip": ip4, "mesh_ipv6": ip6,
           "dns_name": name + ".tavelo.mesh", "token": "demo-token-" + name,
           "e2e_public_key": read(name + ".e2e.pub"), "e2e_private_key": read(name + ".e2e.priv"),
           "mesh_ca_cert": read("ca.pem"), "mesh_cert": read(name + ".pem"),
           "mesh_key": read(name + ".key")}, open(name + "/identity.json", "w"))
EOF
}
mkdir -p node-a node-b
identity node-a 100.64.0.1 fd74:6176:656c::1
identity node-b 100.64.0.2 fd74:6176:656c::2

echo "== test coordinator on http://10.77.0.1 (peer list and an open-mesh ACL)"
mkdir -p coord
python3 - <<'EOF'
import json
peer = lambda n, ip4, ip6: {"id": n, "name": n, "mesh_ip": ip4, "mesh_ipv6": ip6,
                            "dns_name": n + ".tavelo.mesh", "status": "online",
                            "last_seen": "2026-12-01T00:00:00Z",
                            "e2e_public_key": open(n + ".e2e.pub").read()}
peers = [peer("node-a", "100.64.0.1", "fd74:6176:656c::1"),
         peer("node-b", "100.64.0.2", "fd74:6176:656c::2")]
routes = [{"method": "GET", "path": "/v1/peers", "replies": [{"json": peers}]},
          {"method": "GET", "path": "/v1/acls/sync",
           "replies": [{"json": {"updated_at": "2026-12-01T00:00:00Z", "open_mesh": True}}]}]
json.dump({"routes": routes}, open("coord/script.json", "w"))
EOF
ip netns exec "$ns_a" python3 "$root/tests/support/coordinator_double.py" --state-dir coord \
  --bind 10.77.0.1 >coord.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [[ -f coord/port ]] && break; sleep 0.1; done
port="$(cat coord/port)"

run_agent() { # ns name log extra...
  local ns="$1" name="$2" log="$3"
  shift 3
  ip netns exec "$ns" "$agent" --coordinator-url "http://10.77.0.1:$port" \
    --identity "$work/$name/identity.json" --tun "t$name" \
    --listen 127.0.0.1:18081 --insecure-http --remote-ssh-enabled=false \
    --trust-mesh-ca=false --magic-dns-addr= --magic-dns-doh-addr= "$@" >"$log" 2>&1 &
  pids+=($!)
}

echo "== agent A listens on 10.77.0.1:4443; agent B dials it"
run_agent "$ns_a" node-a a.log --quic-listen 10.77.0.1:4443 ${agent_a_extra[@]+"${agent_a_extra[@]}"}
agent_pids=($!)
for _ in $(seq 100); do
  ip netns exec "$ns_a" ss -lun 'sport = :4443' | grep -q 4443 && break
  sleep 0.1
done
run_agent "$ns_b" node-b b.log --quic-peer 10.77.0.1:4443 --quic-peer-id node-a
agent_pids+=($!)

ok=0
for _ in $(seq 60); do
  if ip netns exec "$ns_b" ping -c 1 -W 1 100.64.0.1 >/dev/null 2>&1; then ok=1; break; fi
done
if [[ $ok != 1 ]]; then
  echo "the mesh did not come up; agent logs:" >&2
  tail -n 20 a.log b.log >&2
  exit 1
fi

