/*
 * Packet threads call Report, which keeps mesh pairs only, asks the limiter whether the flow is
 * due and then queues a record. The worker gathers records into batches, and Post sends them with
 * the queue lock released, so a slow coordinator holds up the worker but not a packet path. The
 * limiter and the queue have separate locks, never held together. A stop, from the outer token or
 * from destruction, ends the worker's waits and abandons what is still queued.
 */
#include "access/flow_reporter.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "base/net/packet_headers.h"
#include "base/text.h"
#include "control/coordinator_client.h"
#include "core/mesh_addressing.h"

namespace tavelo::access {

using Clock = std::chrono::system_clock;
using control::MeshFirewallObservation;

bool isMeshPeerObservation(const base::IPAddr& src, const base::IPAddr& dst) {
  return (core::IsMeshIP(src) && core::IsMeshIP(dst)) ||
         (core::IsMeshIPv6(src) && core::IsMeshIPv6(dst));
}

// ---------------------------------------------------------------------------------------
// Limiter

bool flowReportLimiter::ShouldReport(std::string_view key, Clock::time_point now) {
  std::lock_guard lock(mu_);
  // At 4096 keys, those older than two minutes go first; then keys go in the map's own order until
  // fewer than 2048 remain. If 3000 survive the first pass, 953 more are erased. A flow forgotten
  // this way is reported again before its interval ends.
  if (last_.size() >= meshObservationFlowTableLimit) {
    std::erase_if(last_,
                  [&](const auto& kv) { return kv.second < now - meshObservationFlowMaxAge; });
    for (auto it = last_.begin(); last_.size() >= meshObservationFlowTableLimit / 2;) {
      it = last_.erase(it);
    }
  }
  auto it = last_.find(key);
  if (it == last_.end()) {
    last_.emplace(std::string(key), now);
    return true;
  }
  // Not refreshed while suppressed: a steady flow is reported once per interval.
  if (now - it->second < meshObservationFlowInterval) return false;
  it->second = now;
  return true;
}

size_t flowReportLimiter::size() const {
  std::lock_guard lock(mu_);
  return last_.size();
}

// ---------------------------------------------------------------------------------------
// Reporter

meshObservationReporter::meshObservationReporter(std::stop_token ctx, ObservationPoster post,
                                                 std::string node_id,
                                                 MeshObservationOptions options)
    : post_(std::move(post)),
      node_id_(std::move(node_id)),
      options_(std::move(options)),
      worker_([this](std::stop_token stop) { Worker(stop); }),
      on_ctx_end_(std::move(ctx), std::function<void()>([this] { worker_.request_stop(); })) {}

// Members go in reverse order: first the stop callback, so it can no longer reach worker_, then
// worker_, whose jthread stops and joins while the queue, its lock and the poster still exist.
meshObservationReporter::~meshObservationReporter() = default;

size_t meshObservationReporter::Queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void meshObservationReporter::Report(std::stop_token ctx, std::string_view direction,
                                     const base::ParsedPacket& packet,
                                     const aclDecision& decision) {
  auto p = packet.Summary();
  if (!p || !isMeshPeerObservation(p->src, p->dst)) return;
  const auto now = options_.now();
  const std::string_view proto = base::protocolName(p->proto);
  // The flow key in bytes (direction, addresses, protocol, port, verdict): built and
  // looked up for every packet, so it allocates nothing.
  std::array<char, 80> key;
  size_t n = 0;
  auto put = [&](const void* bytes, size_t len) {
    std::memcpy(key.data() + n, bytes, len);
    n += len;
  };
  // Cut at 24 bytes, the direction keeps the fixed parts within 60 of the key's 80 bytes; the
  // other 20 are for the port and the protocol name.
  const size_t dir_len = std::min<size_t>(direction.size(), 24);
  key[n++] = char(dir_len);
  put(direction.data(), dir_len);
  put(p->src.bytes().data(), 16);
  put(p->dst.bytes().data(), 16);
  key[n++] = char(p->src.BitLen());
  key[n++] = char(proto.size());  // the name: protocols without one report alike
  put(proto.data(), proto.size());
  put(&p->dstPort, sizeof(p->dstPort));
  key[n++] = char(decision.Allowed);
  // Asked before the record is built, so a suppressed packet copies no strings. From here the flow
  // counts as reported, even if a full queue then drops the record.
  if (!limiter_.ShouldReport(std::string_view(key.data(), n), now)) return;
  MeshFirewallObservation o;
  o.node_id = node_id_;
  o.source_ip = p->src.ToString();
  o.dest_ip = p->dst.ToString();
  o.protocol = std::string(proto);
  o.port = p->dstPort;
  o.direction = std::string(direction);
  o.policy_id = decision.PolicyID;
  o.context_id = decision.ContextID;
  o.rule_action = decision.RuleAction;
  o.allowed = decision.Allowed;
  o.observed_at = now;
  o.denied_at = decision.Allowed ? control::kZeroTime : now;
  if (ctx.stop_requested()) return;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= meshObservationQueueSize) return;
    queue_.push_back(std::move(o));
  }
  cv_.notify_one();
}

void meshObservationReporter::Worker(std::stop_token stop) {
  std::vector<MeshFirewallObservation> batch;
  batch.reserve(meshObservationBatchSize);
  auto take = [&] {
    while (batch.size() < meshObservationBatchSize && !queue_.empty()) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
  };
  for (;;) {
    batch.clear();
    {
      std::unique_lock lock(mu_);
      // False only when a stop was requested and the queue is empty: the idle exit.
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      take();
      // A partial batch waits for company at most the batch window.
      const auto until = std::chrono::steady_clock::now() + options_.batch_window;
      // The deadline is set once per batch and later arrivals do not extend it. Of a burst of 40
      // records, 32 are posted without waiting and the other 8 wait up to 2 s.
      while (batch.size() < meshObservationBatchSize) {
        if (!cv_.wait_until(lock, stop, until, [&] { return !queue_.empty(); })) break;
        take();
      }
      // At the end of the process the batch is lost, as its post could not finish.
      if (stop.stop_requested()) return;
    }
    Post(stop, batch);
  }
}

void meshObservationReporter::Post(std::stop_token stop,
                                   const std::vector<MeshFirewallObservation>& batch) {
  // Nothing notifies this pair: the back-off ends by time or by the stop token. Being local, the
  // mutex leaves the queue free for Report meanwhile.
  std::mutex wait_mu;
  std::condition_variable_any wait_cv;
  // After three failures the batch is dropped, by default after 3.5 s of waits; new records gather
  // in the queue meanwhile.
  for (int attempt = 0; attempt < meshObservationMaxAttempts; ++attempt) {
    if (post_(stop, batch)) return;
    if (stop.stop_requested()) return;
    // Waits of 500 ms, 1 s and 2 s, the last one also after the third failure.
    std::unique_lock lock(wait_mu);
    wait_cv.wait_for(lock, stop, options_.retry_backoff * (1 << attempt), [] { return false; });
    if (stop.stop_requested()) return;
  }
}

// ---------------------------------------------------------------------------------------
// The agent's reporter

std::unique_ptr<meshObservationReporter> newMeshObservationReporter(
    std::stop_token ctx, ObservationPoster post, std::string_view node_id,
    MeshObservationOptions options) {
  std::string id(base::TrimSpace(node_id));
  if (!post || id.empty()) return nullptr;
  return std::make_unique<meshObservationReporter>(std::move(ctx), std::move(post), std::move(id),
                                                   std::move(options));
}

std::unique_ptr<meshObservationReporter> newMeshObservationReporter(
    std::stop_token ctx, control::Client* client, std::string_view node_id,
    MeshObservationOptions options) {
  ObservationPoster post;
  if (client) {
    // The client is captured as a plain pointer and must outlive the reporter, whose worker may be
    // inside this call until joined.
    post = [client](std::stop_token stop, const std::vector<MeshFirewallObservation>& batch) {
      return client->ReportMeshFirewallObservationBatch(stop, batch);
    };
  }
  return newMeshObservationReporter(std::move(ctx), std::move(post), node_id, std::move(options));
}

// Takes non-mesh packets too, with mesh_peer_traffic false. The ids are trimmed here, while
// Report's record carries them as given.
base::LogFields aclLogFields(std::string_view direction, const base::ParsedPacket& packet,
                             const aclDecision& decision) {
  base::LogFields f = {{"direction", std::string(direction)},
                       {"policy_id", std::string(base::TrimSpace(decision.PolicyID))},
                       {"context_id", std::string(base::TrimSpace(decision.ContextID))},
                       {"rule_action", std::string(base::TrimSpace(decision.RuleAction))}};
  auto p = packet.Summary();
  if (!p) {
    f.push_back({"packet_parse", "failed"});
    return f;
  }
  f.push_back({"source_ip", p->src.ToString()});
  f.push_back({"dest_ip", p->dst.ToString()});
  f.push_back({"protocol", base::protocolName(p->proto)});
  f.push_back({"port", p->dstPort});
  f.push_back({"mesh_peer_traffic", isMeshPeerObservation(p->src, p->dst)});
  return f;
}

}  // namespace tavelo::access
