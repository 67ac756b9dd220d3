// Datagrams from upstreams against the query in flight: the first byte says where the query
// ends, the rest is the reply. A query's own bytes under its ID always answer it; nothing else
// may read past either buffer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "dns/upstream_sockets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t split = std::min<size_t>(data[0], size - 1);
  std::span<const uint8_t> query(data + 1, split);
  std::span<const uint8_t> reply(data + 1 + split, size - 1 - split);
  auto question = tavelo::dns::upstreamQuestionOf(query);
  if (!question) return 0;
  if (question->bytes.size() < question->name_length + 4) std::abort();
  const uint16_t id = static_cast<uint16_t>(query[0] << 8 | query[1]);
  if (!tavelo::dns::upstreamReplyMatches(query, id, *question)) std::abort();
  if (reply.size() >= 2) {
    const uint16_t reply_id = static_cast<uint16_t>(reply[0] << 8 | reply[1]);
    (void)tavelo::dns::upstreamReplyMatches(reply, reply_id, *question);
  }
  return 0;
}
